// Whatever the file holds, the reader neither crashes nor writes out of bounds, keeps
// its limits, and a re-read of the same file gives the same settings.
#include "config_test_util.h"

#include "kvf_filter.h"

#include <random>
#include <sstream>

namespace {

// Every key of every section, so that each handler sees an empty and a blank value.
const char *const all_keys[][2] = {
    {"watchdog", "start"}, {"watchdog", "interval"}, {"watchdog", "gpio_on"}, {"watchdog", "gpio_feed"},
    {"watchdog", "cmd_on"}, {"gpio", "gpio_ign"}, {"gpio", "ignition"}, {"gpio", "ign_boot"},
    {"gpio", "input4"}, {"gpio", "gpio_in4"}, {"gpio", "gpio_off"}, {"gpio", "hysteresis"},
    {"gpio", "hysteresis4"}, {"gpio", "gpio_but"}, {"gpio", "button"}, {"gpio", "gpio_mode"},
    {"gpio", "mode"}, {"gpio", "gpio_power"}, {"gpio", "gpio_status"}, {"gpio", "debug"},
    {"sms", "start"}, {"sms", "interval"}, {"sms", "send_answer_back"}, {"sms", "send_answer_to"},
    {"sms", "phone_number"}, {"sms", "catch_all"}, {"sms", "sender_as_text"}, {"sms", "word"},
    {"time", "time_source"}, {"time", "interval"}, {"ppp", "modem"}, {"ppp", "start"},
    {"ppp", "restart"}, {"ppp", "hold_nocarrier"}, {"ppp", "timeout"}, {"modem", "name"},
    {"modem", "gpio"}, {"modem", "disable"}, {"modem", "cmd_on"}, {"modem", "band"},
    {"modem", "disable_roaming"}, {"modem", "slot"}, {"modem", "sim_pin"}, {"modem", "wait_for_sim"},
    {"modem", "ctrl"}, {"modem", "imsi"}, {"gps", "start"}, {"gps", "device"}, {"gps", "baudrate"},
    {"gps", "gpio_on"}, {"gps", "run_gpsd"}, {"gps", "gpsd_port"}, {"gps", "gpsd_debug"},
    {"gps", "assist_now"}, {"gps", "udp_target"}, {"gps", "tcp_target"}, {"gps", "serial_target"},
    {"gps", "file_target"}, {"gps", "tcp_server"}, {"gps", "udp_server"}, {"gps", "filter"},
    {"gps", "gptxt_writeout"}, {"gps", "gptxt_clean"}, {"gps", "gptxt_file"}, {"gps", "gptxt"},
    {"gps", "gps_bufsize"}, {"gps", "gps_queue_limit"}, {"gps", "tcp_init_str"}, {"gps", "dr_invert_direction"},
    {"gps", "ekf_bufsize"}, {"gps", "ekf_minpulses"}, {"gps", "ekf_hyster_high"},
    {"gps", "ekf_hyster_low"}, {"gps", "ekf_counter_high"}, {"gps", "ekf_counter_low"},
    {"firewall", "nflog_group"}, {"firewall", "nflog_payload_length"}, {"firewall", "nflog_start"},
    {"firewall", "nflog_script"}, {"wan", "modem"}, {"wan", "start"}, {"wan", "chat_verbose"},
    {"switch", "ethled1"}, {"switch", "ethled4"}, {"switch", "dhcp_rebind"},
};

// The ppp and modem lines come first so that modem1 exists. Then each key gets its own section
// header, and value is appended directly after "=". For example, " ," gives "start = ,".
std::string every_key_with(const std::string &value)
{
    std::string text = "[ppp]\nmodem = modem1\n[modem]\nname = modem1\n";
    for (const auto &k : all_keys)
        text += std::string("[") + k[0] + "]\n" + k[1] + " =" + value + "\n";
    return text;
}

// Everything the file defines, as text: two reads of one file must give the same.
std::string settings_of(const sentrad_context &c)
{
    // Actions print as n, builtin, command and word. Inputs print their line, thresholds, slot
    // flags and slot actions, then their action list. Any setting left out here would escape the
    // re-read comparison.
    std::ostringstream o;
    auto list = [&](const gpio_action_list &l) {
        for (const auto &a : l)
            o << a.n << ',' << static_cast<int>(a.builtin) << ',' << a.command << ',' << a.word << ';';
        o << '\n';
    };
    auto input = [&](const gpio_input &i) {
        o << i.gpio << ' ' << i.threshold[0] << ' ' << i.threshold[1] << ' ' << i.has_action[0] << i.has_action[1];
        for (const auto &a : i.action)
            o << ' ' << a.n << ',' << static_cast<int>(a.builtin) << ',' << a.command;
        o << '\n';
        list(i.actions);
    };
    auto address = [&](const sockaddr_in &a) {
        // INET_ADDRSTRLEN is enough room for any dotted IPv4 address and its terminator.
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        o << text << ':' << ntohs(a.sin_port);
    };
    o << c.watchdog.start << ' ' << c.watchdog.gpio_on << ' ' << c.watchdog.gpio_feed << ' ' << c.watchdog.cmd_on
      << ' ' << c.watchdog.interval << '\n';
    o << c.power.enabled << ' ' << c.power.gpio << ' ' << c.status.enabled << ' ' << c.status.gpio << '\n';
    for (const gpio_input *i : {&c.ignition, &c.reset_button, &c.mode_button})
        input(*i);
    for (const auto &i : c.inputs) {
        o << "input" << i.number << ' ';
        input(i);
    }
    o << c.io.ign_boot << ' ' << c.io.gpio_off << ' ' << c.io.debug << '\n';
    for (const auto &p : c.ports)
        o << p.gpio << ' ' << p.dhcp_rebind << ' ';
    o << '\n' << c.sms.start << ' ' << c.sms.interval << ' ' << c.sms.send_answer_back << ' ' << c.sms.sender_as_text
      << '\n';
    for (const auto *numbers : {&c.sms.answer_to, &c.sms.authorised}) {
        for (const auto &n : *numbers)
            o << n << ';';
        o << '\n';
    }
    list(c.sms_commands);
    o << (c.catch_all ? c.catch_all->command : "(none)") << '\n';
    o << c.time_gps << ' ' << c.time_source << ' ' << c.time_interval << '\n';
    for (const auto &m : c.modems)
        o << m.name << ' ' << m.ppp_start << ' ' << m.wan_start << ' ' << m.slot << ' ' << m.sim_pin << ' ' << m.ctrl
          << ' ' << m.imsi.size() << ' ' << m.timeout << '\n';
    const auto &g = c.gps;
    o << g.start << ' ' << g.device << ' ' << g.baudrate << ' ' << g.gpio_on << ' ' << g.run_gpsd << ' ' << g.gpsd_port
      << ' ' << g.bufsize << ' ' << g.queue_limit << ' ' << g.tcp_retry << ' ' << g.tcp_init_str.value_or("(none)")
      << ' ' << g.assist_now.value_or("(none)") << ' ' << g.dr_invert_direction << ' ' << g.odometer << '\n';
    list(g.gptxt_items);
    for (const auto *outputs : {&g.targets, &g.servers}) {
        for (const auto &t : *outputs) {
            o << t.flags << ' ' << t.path << ' ' << t.speed << ' ' << t.limit << ' ' << t.count << ' '
              << t.identifier.value_or("(none)") << ' ';
            address(t.remote);
            o << ' ';
            address(t.local);
            o << ';';
        }
        o << '\n';
    }
    o << g.ekf.bufsize << ' ' << g.ekf.minpulses << ' ' << g.ekf.ticks.size() << ' ' << g.ekf.hyster_high << ' '
      << g.ekf.hyster_low << ' ' << g.ekf.counter_high << ' ' << g.ekf.counter_low << '\n';
    o << c.nflog.start << ' ' << c.nflog.group << ' ' << c.nflog.payload_length << '\n';
    list(c.nflog.scripts);
    // The rules of every tag in the filter library are part of the state, so filter lines are
    // compared across reads too.
    o << kvf_getrules("", -1);
    return o.str();
}

// What no file may push past its limit.
void expect_limits(const sentrad_context &c, const std::string &what)
{
    for (const auto *numbers : {&c.sms.answer_to, &c.sms.authorised})
        for (const auto &n : *numbers)
            EXPECT_LE(n.size(), 34u) << what;
    for (const auto &m : c.modems)
        for (const auto &entry : m.imsi)
            EXPECT_LE(entry.imsi.size(), 19u) << what;
    // time_interval is capped at 30. The ekf rings hold 1 to 86400 slots, and the two rings are
    // always the same size.
    EXPECT_LE(c.time_interval, 30) << what;
    EXPECT_GE(c.gps.ekf.ticks.size(), 1u) << what;
    EXPECT_LE(c.gps.ekf.ticks.size(), 86400u) << what;
    EXPECT_EQ(c.gps.ekf.pulses.size(), c.gps.ekf.ticks.size()) << what;
}

} // namespace

TEST_F(config_test, keys_without_values)
{
    // The values are empty, blank, bare separators and half-open forms, so each handler sees input
    // it cannot parse fully. Each file is read twice and must give the same settings both times.
    for (const char *value : {"", " ", " ,", " ,,,,", " (", " )(", " :", " id:", " 1,:", " 1,,,,,,"}) {
        const std::string first = settings_of(read(every_key_with(value)));
        expect_limits(*ctx_, value);
        EXPECT_EQ(settings_of(read(every_key_with(value))), first) << "re-read of \"" << value << "\"";
    }
    // a key line without "=" is the library's malformed line, skipped with a warning
    captured_log().clear();
    read("[gps]\ndevice\n");
    EXPECT_EQ(ctx_->gps.device, "/dev/ttyS2");
}

TEST_F(config_test, random_bytes)
{
    // The fixed seed makes every round the same on each run, so a failing round can be repeated.
    std::mt19937 random(20240601);
    for (int round = 0; round < 40; ++round) {
        std::string text;
        const int length = 1 + static_cast<int>(random() % 8192);
        for (int i = 0; i < length; ++i) {
            // bias towards the characters that structure the file and the values
            const char structure[] = "[]=,:()\n #0123456789-";
            const unsigned r = random();
            // About one byte in three is taken from the structure characters, indexed modulo 21
            // (the array size less its terminator). The rest are bits 8 to 15 of r, so any byte
            // value can appear, including zero.
            text += r % 3 == 0 ? structure[r % (sizeof structure - 1)] : static_cast<char>(r >> 8);
        }
        // Odd rounds put every key first with the first 200 random bytes as its value, so each
        // handler also sees random values, not only random layout.
        if (round % 2)
            text = every_key_with(" " + text.substr(0, 200)) + text;
        const std::string first = settings_of(read(text));
        expect_limits(*ctx_, "round " + std::to_string(round));
        EXPECT_EQ(settings_of(read(text)), first) << "re-read, round " << round;
    }
}

TEST_F(config_test, one_megabyte_line)
{
    const std::string big(1 << 20, '7');
    for (const char *key : {"device", "udp_target", "filter", "gptxt", "tcp_init_str"}) {
        const auto &c = read(std::string("[gps]\n") + key + " = 0," + big + "\n");
        if (!std::strcmp(key, "device")) {
            // The device value is the whole text after "= ", that is "0," plus the megabyte, so
            // its size is big.size() + 2 and nothing is cut.
            EXPECT_EQ(c.gps.device.size(), big.size() + 2);
        }
    }
    // A megabyte phone number or word must still leave every stored number at 34 characters or
    // fewer.
    for (const char *key : {"send_answer_to", "phone_number", "catch_all", "word"}) {
        const auto &c = read(std::string("[sms]\n") + key + " = " + big + "\n");
        for (const auto &n : c.sms.answer_to)
            EXPECT_LE(n.size(), 34u);
        for (const auto &n : c.sms.authorised)
            EXPECT_LE(n.size(), 34u);
    }
    // These gpio lines carry megabyte values in a button, in unclosed ignition brackets and in an
    // input number. Only that the read returns is checked.
    read("[gpio]\nbutton = " + big + "\nignition = (" + big + ")(" + big + "\ninput" + big + " = (1,x)\n");
    read("[modem]\nname = modem1\nimsi = " + big + "," + big + "\n");
    // Both halves of the imsi line are a megabyte long, and the stored imsi is cut to 19
    // characters.
    EXPECT_EQ(ctx_->modems[0].imsi.back().imsi.size(), 19u);
}
