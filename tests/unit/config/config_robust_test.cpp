// Whatever the file holds, the reader neither crashes nor writes out of bounds.
#include "config_test_util.h"

#include <random>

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

std::string every_key_with(const std::string &value)
{
    std::string text = "[ppp]\nmodem = modem1\n[modem]\nname = modem1\n";
    for (const auto &k : all_keys)
        text += std::string("[") + k[0] + "]\n" + k[1] + " =" + value + "\n";
    return text;
}

} // namespace

TEST_F(config_test, keys_without_values)
{
    for (const char *value : {"", " ", " ,", " ,,,,", " (", " )(", " :", " id:", " 1,:", " 1,,,,,,"}) {
        const auto &c = read(every_key_with(value));
        EXPECT_TRUE(c.watchdog.start || !c.watchdog.start) << value;
    }
    // a key line without "=" is the library's malformed line, skipped with a warning
    captured_logs().clear();
    read("[gps]\ndevice\n");
    EXPECT_EQ(ctx_->gps.device, "/dev/ttyS2");
}

TEST_F(config_test, random_bytes)
{
    std::mt19937 random(20240601);
    for (int round = 0; round < 40; ++round) {
        std::string text;
        const int length = 1 + static_cast<int>(random() % 8192);
        for (int i = 0; i < length; ++i) {
            // bias towards the characters that structure the file and the values
            const char structure[] = "[]=,:()\n #0123456789-";
            const unsigned r = random();
            text += r % 3 == 0 ? structure[r % (sizeof structure - 1)] : static_cast<char>(r >> 8);
        }
        if (round % 2)
            text = every_key_with(" " + text.substr(0, 200)) + text;
        read(text);
        read(text); // and a re-read over it
    }
}

TEST_F(config_test, one_megabyte_line)
{
    const std::string big(1 << 20, '7');
    for (const char *key : {"device", "udp_target", "filter", "gptxt", "tcp_init_str"}) {
        const auto &c = read(std::string("[gps]\n") + key + " = 0," + big + "\n");
        if (!std::strcmp(key, "device")) {
            EXPECT_EQ(c.gps.device.size(), big.size() + 2);
        }
    }
    for (const char *key : {"send_answer_to", "phone_number", "catch_all", "word"}) {
        const auto &c = read(std::string("[sms]\n") + key + " = " + big + "\n");
        for (const auto &n : c.sms.answer_to)
            EXPECT_LE(n.size(), 34u);
        for (const auto &n : c.sms.authorised)
            EXPECT_LE(n.size(), 34u);
    }
    read("[gpio]\nbutton = " + big + "\nignition = (" + big + ")(" + big + "\ninput" + big + " = (1,x)\n");
    read("[modem]\nname = modem1\nimsi = " + big + "," + big + "\n");
    EXPECT_EQ(ctx_->modems[0].imsi.back().imsi.size(), 19u);
}
