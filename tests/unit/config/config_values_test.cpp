// What each key does to the context: defaults, value conventions, actions and lists.
#include "config_test_util.h"

#include "config/action.h"
#include "config/config_sections.h"

#include <syslog.h>

// A file that cannot be opened is logged once, with the errno text expanded, and every default
// below stays as the fresh context set it.
TEST_F(config_test, missing_file_is_logged_and_leaves_the_defaults)
{
    gpio_read_config(ctx_.get(), 0, (dir_ + "/absent.conf").c_str());
    ASSERT_EQ(count_logs("Could not open config file " + dir_ + "/absent.conf: No such file or directory\n"), 1);
    const auto &c = *ctx_;
    EXPECT_TRUE(c.watchdog.start);
    EXPECT_EQ(c.watchdog.gpio_on, 122);
    EXPECT_EQ(c.watchdog.cmd_on, 1);
    EXPECT_EQ(c.watchdog.interval, 1);
    EXPECT_EQ(c.watchdog.gpio_feed, 124);
    EXPECT_EQ(c.ignition.gpio, 46);
    EXPECT_EQ(c.io.gpio_off, 126);
    EXPECT_EQ(c.reset_button.gpio, 39);
    EXPECT_EQ(c.mode_button.gpio, 41);
    // The default power function flips its input: 0 gives 1 and 1 gives 0.
    EXPECT_TRUE(c.power.enabled);
    EXPECT_EQ(c.power.gpio, 58);
    EXPECT_EQ(c.power.value_fn(0), 1); // toggle
    EXPECT_EQ(c.power.value_fn(1), 0);
    EXPECT_TRUE(c.status.enabled);
    EXPECT_EQ(c.status.gpio, 87);
    EXPECT_FALSE(c.sms.start);
    EXPECT_FALSE(c.time_gps);
    EXPECT_EQ(c.time_interval, 30);
    EXPECT_FALSE(c.modems[0].ppp_start);
    EXPECT_FALSE(c.modems[1].ppp_start);
    EXPECT_TRUE(c.gps.start);
    EXPECT_EQ(c.gps.device, "/dev/ttyS2");
    EXPECT_EQ(c.gps.baudrate, 9600);
    EXPECT_EQ(c.gps.gpio_on, 125);
    EXPECT_FALSE(c.gps.run_gpsd);
    EXPECT_EQ(c.gps.tcp_retry, 5);
    EXPECT_EQ(c.gps.ekf.bufsize, 15);
    EXPECT_EQ(c.gps.ekf.minpulses, 5);
    EXPECT_EQ(c.gps.ekf.hyster_high, 70);
    EXPECT_EQ(c.gps.ekf.hyster_low, 35);
    EXPECT_EQ(c.gps.ekf.counter_high, 115);
    EXPECT_EQ(c.gps.ekf.counter_low, 85);
    // Both EKF buffers hold bufsize entries of -1; with ekf_bufsize = 20 the check near the end
    // expects 20 such entries.
    EXPECT_EQ(c.gps.ekf.ticks, std::vector<int>(15, -1));
    EXPECT_EQ(c.gps.ekf.pulses, std::vector<int>(15, -1));
    EXPECT_FALSE(c.nflog.start);
    EXPECT_EQ(c.nflog.payload_length, 64);
    // The four switch ports default to gpio 1117 to 1120 and to port numbers equal to their index.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(c.ports[i].dhcp_rebind);
        EXPECT_EQ(c.ports[i].gpio, 1117 + i);
        EXPECT_EQ(c.ports[i].port, i);
    }
    EXPECT_TRUE(c.reset_button.actions.empty());
    EXPECT_TRUE(c.sms_commands.empty());
    EXPECT_TRUE(c.gps.targets.empty());
}

// Every key at a value other than its default ends up in its field.
TEST_F(config_test, every_key_reaches_its_field)
{
    // The gptxt object is created before the read; the checks on writeout, clean and path further
    // down dereference it.
    ctx_->gps.gptxt = std::make_unique<gptxt_settings>();
    const auto &c = read(R"([watchdog]
start = no
interval = 0
gpio_on = 7
gpio_feed = 8
cmd_on = 0
[gpio]
gpio_ign = 11
ignition = (0,CANCEL)(300,OFF)
ign_boot = 3
input1 = (0,/bin/in1-on)(0,/bin/in1-off)
gpio_in1 = 21
gpio_off = 12
hysteresis = 2,3
hysteresis1 = 4
gpio_but = 13
button = 5,REBOOT
gpio_mode = 14
mode = 2,/bin/mode2
gpio_power = 0
gpio_status = 15
debug = yes
[sms]
start = yes
interval = 45
send_answer_back = yes
send_answer_to = +41791112233
phone_number = +41794445566, 0795556677
catch_all = /bin/unknown-sms
sender_as_text = yes
status = 1,SMS_STATUS
[time]
time_source = gps
interval = 10
[ppp]
modem = modem2
start = yes
restart = yes
hold_nocarrier = yes
timeout = 9
[modem]
name = modem2
gpio = 31
disable = 32
cmd_on = 1
band = 4
disable_roaming = yes
slot = 1
sim_pin = 1234
wait_for_sim = yes
ctrl = /dev/tsctrl
imsi = 22801, 3
[gps]
start = no
device = /dev/ttyUSB7
baudrate = 115200
gpio_on = 99
run_gpsd = yes
gpsd_port = 3000
gpsd_debug = 2
assist_now = /var/db/alp.dat
udp_target = 3,127.0.0.1:5000,,id:GPS1
tcp_target = 0,127.0.0.1:6000
serial_target = 1,/dev/ttyS5,4800
file_target = 0,/var/log/gps/gps.log,1000,3,bzip2
tcp_server = 2,127.0.0.1:7000,id:SRV
udp_server = 0,127.0.0.1
filter = GPS1;$GPRMC=0,100
gptxt_writeout = 60
gptxt_clean = 600
gptxt_file = /var/run/gptxt
gptxt = 10,GPI
gps_bufsize = 2048
gps_queue_limit = 1000000
tcp_init_str = hello
dr_invert_direction = yes
ekf_bufsize = 20
ekf_minpulses = 6
ekf_hyster_high = 71
ekf_hyster_low = 36
ekf_counter_high = 116
ekf_counter_low = 86
[firewall]
nflog_group = 5
nflog_payload_length = 128
nflog_start = yes
nflog_script = /bin/fw.sh
[wan]
modem = modem1
start = yes
chat_verbose = yes
[switch]
ethled1 = 201
ethled2 = 202
ethled3 = 203
ethled4 = 204
dhcp_rebind = yes
)");
    // No line of this text may produce a message at warning level or above.
    EXPECT_EQ(count_warnings(), 0);
    EXPECT_FALSE(c.watchdog.start);
    EXPECT_EQ(c.watchdog.interval, 0);
    EXPECT_EQ(c.watchdog.gpio_on, 7);
    EXPECT_EQ(c.watchdog.gpio_feed, 8);
    EXPECT_EQ(c.watchdog.cmd_on, 0);

    EXPECT_EQ(c.ignition.gpio, 11);
    // "(0,CANCEL)(300,OFF)" fills the two ignition actions in order: a builtin cancel with n 0,
    // then a builtin off with n 300; "hysteresis = 2,3" gives the ignition thresholds 2 and 3.
    EXPECT_EQ(c.ignition.action[0].builtin, gpio_builtin::cancel);
    EXPECT_EQ(c.ignition.action[0].n, 0u);
    EXPECT_EQ(c.ignition.action[1].builtin, gpio_builtin::off);
    EXPECT_EQ(c.ignition.action[1].n, 300u);
    EXPECT_EQ(c.ignition.threshold[0], 2);
    EXPECT_EQ(c.ignition.threshold[1], 3);
    EXPECT_EQ(c.io.ign_boot, 3);
    EXPECT_EQ(c.io.gpio_off, 12);
    EXPECT_TRUE(c.io.debug);
    // "input1" creates input number 1; the "gpio_in1" line after it then sets its gpio to 21.
    ASSERT_EQ(c.inputs.size(), 1u);
    const auto &in1 = c.inputs.front();
    EXPECT_EQ(in1.number, 1);
    EXPECT_EQ(in1.gpio, 21);
    EXPECT_EQ(in1.action[0].command, "/bin/in1-on");
    EXPECT_EQ(in1.action[1].command, "/bin/in1-off");
    // "hysteresis1 = 4" gives one number, and it fills both thresholds of input 1.
    EXPECT_EQ(in1.threshold[0], 4);
    EXPECT_EQ(in1.threshold[1], 4);
    EXPECT_EQ(c.reset_button.gpio, 13);
    ASSERT_EQ(c.reset_button.actions.size(), 1u);
    // "5,REBOOT" is resolved through the builtin table to the command /sbin/reboot.
    EXPECT_EQ(c.reset_button.actions[0].command, "/sbin/reboot");
    EXPECT_EQ(c.mode_button.gpio, 14);
    ASSERT_EQ(c.mode_button.actions.size(), 1u);
    EXPECT_EQ(c.mode_button.actions[0].command, "/bin/mode2");
    // gpio_power = 0 switches the power output off, while gpio_status = 15 keeps status enabled.
    EXPECT_FALSE(c.power.enabled);
    EXPECT_EQ(c.status.gpio, 15);
    EXPECT_TRUE(c.status.enabled);

    EXPECT_TRUE(c.sms.start);
    EXPECT_EQ(c.sms.interval, 45);
    EXPECT_TRUE(c.sms.send_answer_back);
    EXPECT_EQ(c.sms.answer_to, std::vector<std::string>{"+41791112233"});
    // The phone_number list is split on commas and trimmed, giving two entries.
    EXPECT_EQ(c.sms.authorised, (std::vector<std::string>{"+41794445566", "0795556677"}));
    ASSERT_TRUE(c.catch_all.has_value());
    EXPECT_EQ(c.catch_all->command, "/bin/unknown-sms");
    EXPECT_TRUE(c.sms.sender_as_text);
    ASSERT_EQ(c.sms_commands.size(), 1u);
    // A key not otherwise known in [sms] becomes a command word; here "status" with the builtin
    // SMS_STATUS.
    EXPECT_EQ(c.sms_commands[0].word, "status");
    EXPECT_EQ(c.sms_commands[0].builtin, gpio_builtin::sms_status);

    // time_source = gps both sets time_gps and keeps the source text.
    EXPECT_TRUE(c.time_gps);
    EXPECT_EQ(c.time_source, "gps");
    EXPECT_EQ(c.time_interval, 10);

    // "[ppp] modem = modem2" selects modems[1] for the [ppp] keys that follow, and "[modem] name =
    // modem2" names it so the [modem] keys land there too.
    const auto &m2 = c.modems[1];
    EXPECT_TRUE(m2.ppp_start);
    EXPECT_TRUE(m2.restart);
    EXPECT_TRUE(m2.hold_nocarrier);
    EXPECT_EQ(m2.timeout, 9);
    EXPECT_EQ(m2.name, "modem2");
    EXPECT_EQ(m2.gpio, 31);
    EXPECT_EQ(m2.disable, 32);
    EXPECT_EQ(m2.cmd_on, 1);
    EXPECT_EQ(m2.band, 4);
    EXPECT_TRUE(m2.disable_roaming);
    EXPECT_EQ(m2.slot, 1);
    EXPECT_EQ(m2.sim_pin, "1234");
    EXPECT_TRUE(m2.wait_for_sim);
    EXPECT_EQ(m2.ctrl, "/dev/tsctrl");
    ASSERT_EQ(m2.imsi.size(), 1u);
    // "22801, 3" is split into the IMSI text and the unit number.
    EXPECT_EQ(m2.imsi[0].imsi, "22801");
    EXPECT_EQ(m2.imsi[0].unit, 3);
    EXPECT_TRUE(c.modems[0].wan_start); // [wan] selected modem1
    EXPECT_TRUE(c.modems[0].chat_verbose);
    EXPECT_FALSE(c.modems[1].wan_start);

    const auto &g = c.gps;
    EXPECT_FALSE(g.start);
    EXPECT_EQ(g.device, "/dev/ttyUSB7");
    EXPECT_EQ(g.baudrate, 115200);
    EXPECT_EQ(g.gpio_on, 99);
    EXPECT_TRUE(g.run_gpsd);
    EXPECT_EQ(g.gpsd_port, 3000);
    EXPECT_EQ(g.gpsd_debug, 2);
    EXPECT_EQ(g.assist_now, "/var/db/alp.dat");
    // The four target lines and two server lines above all produce entries.
    EXPECT_EQ(g.targets.size(), 4u);
    EXPECT_EQ(g.servers.size(), 2u);
    EXPECT_TRUE(g.odometer);
    EXPECT_EQ(g.gptxt->writeout, 60);
    EXPECT_EQ(g.gptxt->clean, 600);
    EXPECT_EQ(g.gptxt->path, "/var/run/gptxt");
    ASSERT_EQ(g.gptxt_items.size(), 1u);
    EXPECT_EQ(g.gptxt_items[0].n, 10u);
    EXPECT_EQ(g.gptxt_items[0].builtin, gpio_builtin::gpi);
    EXPECT_EQ(g.bufsize, 2048);
    EXPECT_EQ(g.queue_limit, 1000000);
    EXPECT_EQ(g.tcp_init_str, "hello");
    EXPECT_TRUE(g.dr_invert_direction);
    EXPECT_EQ(g.ekf.bufsize, 20);
    // Changing ekf_bufsize resizes the buffers to the new size, each entry -1.
    EXPECT_EQ(g.ekf.ticks, std::vector<int>(20, -1));
    EXPECT_EQ(g.ekf.minpulses, 6);
    EXPECT_EQ(g.ekf.hyster_high, 71);
    EXPECT_EQ(g.ekf.hyster_low, 36);
    EXPECT_EQ(g.ekf.counter_high, 116);
    EXPECT_EQ(g.ekf.counter_low, 86);

    EXPECT_EQ(c.nflog.group, 5);
    EXPECT_EQ(c.nflog.payload_length, 128);
    EXPECT_TRUE(c.nflog.start);
    // nflog_script adds an entry to a list of scripts.
    ASSERT_EQ(c.nflog.scripts.size(), 1u);
    EXPECT_EQ(c.nflog.scripts[0].command, "/bin/fw.sh");

    // ethled1 to ethled4 map to ports 0 to 3, and one dhcp_rebind line applies to all four.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.ports[i].gpio, 201 + i);
        EXPECT_TRUE(c.ports[i].dhcp_rebind);
    }
}

// One row per value: the expected count prefix, builtin and command after gpio_read_action.
struct action_case {
    const char *value;
    unsigned n;
    gpio_builtin builtin;
    const char *command;
};

// A value is an optional "N," prefix and a text; the text must match a table name exactly, whole
// and case-sensitive, to become either a fixed command (REBOOT, HALT, RESET, MOUNT, UMOUNT) or a
// builtin with an empty command; anything else is kept as a command.
TEST(config_action, values_resolve_against_the_builtin_table)
{
    const action_case cases[] = {
        {"REBOOT", 0, gpio_builtin::none, "/sbin/reboot"},
        {"5,REBOOT", 5, gpio_builtin::none, "/sbin/reboot"},
        {"2,  HALT", 2, gpio_builtin::none, "/sbin/halt"},
        {"RESET", 0, gpio_builtin::none, "/bin/dd if=/etc/tessaro.conf.orig of=/etc/tessaro.conf"},
        {"MOUNT", 0, gpio_builtin::none, "/bin/tsmount"},
        {"UMOUNT", 0, gpio_builtin::none, "/bin/tsumount"},
        {"300,OFF", 300, gpio_builtin::off, ""},
        {"CANCEL", 0, gpio_builtin::cancel, ""},
        {"OUT_ON", 0, gpio_builtin::out_on, ""},
        {"OUT_OFF", 0, gpio_builtin::out_off, ""},
        {"SMS_STATUS", 0, gpio_builtin::sms_status, ""},
        {"10,GPI", 10, gpio_builtin::gpi, ""},
        {"WLAN", 0, gpio_builtin::wlan, ""},
        {"DIP", 0, gpio_builtin::dip, ""},
        {"reboot", 0, gpio_builtin::none, "reboot"},            // exact, case-sensitive
        {"REBOOT now", 0, gpio_builtin::none, "REBOOT now"},    // whole text compared
        {"3,/bin/echo a,b", 3, gpio_builtin::none, "/bin/echo a,b"}, // first comma only
        {"x,/bin/true", 0, gpio_builtin::none, "/bin/true"},    // N without digits is 0
        {"", 0, gpio_builtin::none, ""},
    };
    for (const auto &c : cases) {
        // Trace: "3,/bin/echo a,b" splits at the first comma only, giving n 3 and command
        // "/bin/echo a,b"; "x,/bin/true" still splits but n is 0.
        const gpio_action a = gpio_read_action(c.value);
        EXPECT_EQ(a.n, c.n) << c.value;
        EXPECT_EQ(a.builtin, c.builtin) << c.value;
        EXPECT_EQ(a.command, c.command) << c.value;
    }
}

// Button actions are kept sorted by n from high to low, a later line with an equal n goes before
// the earlier one, and values outside 0..60 are logged with the whole value and dropped.
TEST_F(config_test, button_actions_are_ordered_by_press_time_and_out_of_range_dropped)
{
    const auto &c = read("[gpio]\n"
                         "button = 2,/bin/two\n"
                         "button = 5,REBOOT\n"
                         "button = 2,/bin/two-newer\n"
                         "button = 61,/bin/too-long\n"
                         "button = 60,/bin/sixty\n"
                         "button = -1,/bin/negative\n"
                         "mode = 1,/bin/mode\n");
    std::vector<std::pair<unsigned, std::string>> got;
    for (const auto &a : c.reset_button.actions)
        got.emplace_back(a.n, a.command);
    const std::vector<std::pair<unsigned, std::string>> want = {
        {60, "/bin/sixty"}, {5, "/sbin/reboot"}, {2, "/bin/two-newer"}, {2, "/bin/two"}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(count_logs("Reset/Mode button action interval out of range [0..60s]: '61,/bin/too-long'\n"), 1);
    EXPECT_EQ(count_logs("Reset/Mode button action interval out of range [0..60s]: '-1,/bin/negative'\n"), 1);
    // The mode line goes to its own list and does not join the reset button's actions.
    ASSERT_EQ(c.mode_button.actions.size(), 1u);
}

struct pair_case {
    const char *value;
    const char *cmd0;
    const char *cmd1;
    bool logged;
};

// An input value must be one or two "(n,command)" groups, spaces before groups allowed; anything
// else is logged as "invalid config: <value>", and groups completed before the fault are kept.
TEST_F(config_test, action_pairs_malformed_ones_are_logged_and_cut)
{
    const pair_case cases[] = {
        {"(0,/bin/on)(0,/bin/off)", "/bin/on", "/bin/off", false},
        {"(0,/bin/on)", "/bin/on", "", false},
        {" (1,/bin/on) (2,/bin/off)", "/bin/on", "/bin/off", false},
        {"0,/bin/on", "", "", true},
        {"(0,/bin/on", "", "", true},
        {"(0,/bin/on)(0,/bin/off", "/bin/on", "", true},
        {"(0,/bin/on)junk", "/bin/on", "", true},
        {"", "", "", true},
    };
    for (const auto &pc : cases) {
        captured_log().clear();
        const auto &c = read(std::string("[gpio]\ninput3 = ") + pc.value + "\n");
        // Even a value that is logged and cut still creates the input entry.
        ASSERT_EQ(c.inputs.size(), 1u) << pc.value;
        const auto &in = c.inputs.front();
        EXPECT_EQ(in.action[0].command, pc.cmd0) << pc.value;
        EXPECT_EQ(in.action[1].command, pc.cmd1) << pc.value;
        EXPECT_EQ(count_logs(std::string("invalid config: ") + pc.value + "\n") == 1, pc.logged) << pc.value;
    }
}

// gpio_in2 before input2 is ignored and the later 51 is kept; gpio_in7 names no input and is
// dropped without a message, while hysteresis9 for an unknown input logs exactly once.
TEST_F(config_test, input_gpio_needs_the_input_defined_before)
{
    const auto &c = read("[gpio]\ngpio_in2 = 50\ninput2 = (0,/bin/a)\ngpio_in2 = 51\ngpio_in7 = 70\n"
                         "hysteresis9 = 1,1\n");
    ASSERT_EQ(c.inputs.size(), 1u);
    EXPECT_EQ(c.inputs.front().gpio, 51);
    ASSERT_EQ(captured_log().size(), 1u);
    EXPECT_EQ(captured_log()[0].text, "HYST: unknown input 9\n");
    EXPECT_EQ(captured_log()[0].raw, 24);
}

// In [sms], start is a setting and reboot becomes a command; send_answer_to keeps only entries
// passing the phone check, and the message names the entry's first character; phone_number takes
// any text but cuts it to 34 characters; a blank catch_all sets nothing.
TEST_F(config_test, sms_keys_and_command_words)
{
    const auto &c = read("[sms]\n"
                         "start = yes\n"
                         "reboot = REBOOT\n"
                         "send_answer_to = +41791234567, 079x1234, 0791234567 trailing, abc, +41-79\n"
                         "phone_number = anything-goes, 123456789012345678901234567890123456789\n"
                         "catch_all =    \n");
    EXPECT_TRUE(c.sms.start);
    ASSERT_EQ(c.sms_commands.size(), 1u); // start defines no command
    EXPECT_EQ(c.sms_commands[0].word, "reboot");
    EXPECT_EQ(c.sms_commands[0].command, "/sbin/reboot");
    EXPECT_EQ(c.sms.answer_to, (std::vector<std::string>{"+41791234567", "0791234567 trailing"}));
    // The line names the number's first character, wherever the fault lies.
    EXPECT_EQ(count_logs("Not a phone number (0): 079x1234\n"), 1);
    EXPECT_EQ(count_logs("Not a phone number (a): abc\n"), 1);
    EXPECT_EQ(count_logs("Not a phone number (+): +41-79\n"), 1);
    ASSERT_EQ(c.sms.authorised.size(), 2u);
    EXPECT_EQ(c.sms.authorised[0], "anything-goes");
    EXPECT_EQ(c.sms.authorised[1], "1234567890123456789012345678901234"); // 34 characters kept
    EXPECT_FALSE(c.catch_all.has_value());
}

// Commands are ordered by n from high to low; "c" without a prefix has n 0 and comes last.
TEST_F(config_test, sms_commands_are_ordered_by_n)
{
    const auto &c = read("[sms]\na = 1,/bin/a\nb = 3,/bin/b\nc = /bin/c\n");
    std::vector<std::string> words;
    for (const auto &a : c.sms_commands)
        words.push_back(a.word);
    EXPECT_EQ(words, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(config_test, time_interval_is_capped_at_30)
{
    // An interval above 30 is cut to 30, while 12 is kept.
    EXPECT_EQ(read("[time]\ninterval = 120\n").time_interval, 30);
    EXPECT_EQ(read("[time]\ninterval = 12\ntime_source = ntp\n").time_interval, 12);
    // The same context is read again, so time_gps follows the new source "ntp" and ends false.
    EXPECT_FALSE(ctx_->time_gps);
}

// Naming a modem that does not exist selects none, so the keys after it change no modem and the
// unknown name is stored nowhere.
TEST_F(config_test, unknown_modem_selection_silences_the_following_keys)
{
    const auto &c = read("[ppp]\nmodem = modem3\nstart = yes\ntimeout = 7\n"
                         "[modem]\nname = modem9\ngpio = 5\n");
    for (const auto &m : c.modems) {
        EXPECT_FALSE(m.ppp_start);
        EXPECT_EQ(m.timeout, 0);
        EXPECT_EQ(m.gpio, 0);
        EXPECT_TRUE(m.name.empty());
    }
}

// The modem selections survive into the next read: [ppp] and [wan] keys follow modem2 and [modem]
// keys follow the modem1 chosen by name, though the names themselves are cleared.
TEST_F(config_test, modem_selection_outlives_the_read)
{
    read("[ppp]\nmodem = modem2\n[modem]\nname = modem1\n");
    const auto &c = read("[ppp]\nstart = yes\n[modem]\nslot = 4\n[wan]\nstart = yes\n");
    EXPECT_TRUE(c.modems[1].ppp_start);
    EXPECT_TRUE(c.modems[1].wan_start);
    EXPECT_EQ(c.modems[0].slot, 4);
    EXPECT_TRUE(c.modems[0].name.empty()); // names go with every re-read
}

// IMSI and unit are trimmed; "-" is kept with unit 0, and an overlong IMSI is cut to 19
// characters.
TEST_F(config_test, imsi_entries_are_trimmed_and_cut)
{
    const auto &c = read("[modem]\nname = modem1\nimsi =  22801 , 2\nimsi = -\n"
                         "imsi = 12345678901234567890123,1\n");
    const auto &t = c.modems[0].imsi;
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].imsi, "22801");
    EXPECT_EQ(t[0].unit, 2);
    EXPECT_EQ(t[1].imsi, "-");
    EXPECT_EQ(t[1].unit, 0);
    EXPECT_EQ(t[2].imsi, "1234567890123456789");
}

// Only the exact text "yes" reads as true; case, digits, other words and an empty value read as
// false.
TEST_F(config_test, booleans_are_true_only_for_yes)
{
    for (const char *v : {"yes"})
        EXPECT_TRUE(read(std::string("[sms]\nstart = ") + v + "\n").sms.start) << v;
    for (const char *v : {"Yes", "YES", "1", "true", "on", "yes please", ""})
        EXPECT_FALSE(read(std::string("[sms]\nstart = ") + v + "\n").sms.start) << v;
}

// Called directly, an unknown section returns -1 and logs; an unknown key in a known section
// returns 0. The value is a writable array because the callback takes a non-const pointer.
TEST_F(config_test, unknown_section_is_refused_by_the_callback)
{
    char value[] = "1";
    EXPECT_EQ(gpio_config_callback("nosuch", "key", value, ctx_.get()), -1);
    EXPECT_EQ(count_logs("Unknown section nosuch\n"), 1);
    EXPECT_EQ(gpio_config_callback("gps", "nosuchkey", value, ctx_.get()), 0);
}
