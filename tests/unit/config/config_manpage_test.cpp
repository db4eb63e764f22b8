// The defaults that tessaro.conf(5) gives for sentrad's sections are the ones the reader
// starts from: an empty file read into a fresh context, every documented default compared.
#include "config_test_util.h"

#include "manpage_defaults.h"

#include <functional>
#include <set>

namespace {

// These overloads give a setting's value in the form the page writes it: a bool as "yes" or "no",
// a number in decimal, and an unset optional as the empty string. For example, true gives "yes"
// and 9600 gives "9600".
std::string text(bool value) { return value ? "yes" : "no"; }
std::string text(long value) { return std::to_string(value); }
std::string text(const std::optional<std::string> &value) { return value.value_or(""); }

// Both modem records must agree: the documented default holds for either.
std::string modems(const sentrad_context &c, const std::function<std::string(const modem_record &)> &field)
{
    // Both modem records go through the same field reader. If they agree, the one value is
    // returned. If they differ, both come back joined, for example "0" and "1" give "0 / 1", so
    // the comparison fails and shows each. The context must hold at least two modem records.
    const std::string first = field(c.modems[0]), second = field(c.modems[1]);
    return first == second ? first : first + " / " + second;
}

using reader = std::function<std::string(const sentrad_context &)>;

// Where each documented setting lands in the context, as its configuration text.
const std::map<std::string, std::map<std::string, reader>> &settings()
{
    // The table is built once, on the first call, and is shared by both tests. Each reader turns a
    // context field into the page's text form, so checking a default is a plain string comparison.
    static const std::map<std::string, std::map<std::string, reader>> table = {
        {"watchdog", {
            {"start", [](const sentrad_context &c) { return text(c.watchdog.start); }},
            {"interval", [](const sentrad_context &c) { return text(long(c.watchdog.interval)); }},
            {"gpio_on", [](const sentrad_context &c) { return text(long(c.watchdog.gpio_on)); }},
            {"gpio_feed", [](const sentrad_context &c) { return text(long(c.watchdog.gpio_feed)); }},
            {"cmd_on", [](const sentrad_context &c) { return text(long(c.watchdog.cmd_on)); }},
        }},
        {"gpio", {
            {"gpio_ign", [](const sentrad_context &c) { return text(long(c.ignition.gpio)); }},
            {"ignition", [](const sentrad_context &c) {
                 // Ignition has no single value to show. The reader reports "set" when either
                 // action slot is filled and "" otherwise, so an empty documented default means
                 // neither slot is filled.
                 return c.ignition.has_action[0] || c.ignition.has_action[1] ? "set" : ""; }},
            {"ign_boot", [](const sentrad_context &c) { return text(long(c.io.ign_boot)); }},
            {"gpio_but", [](const sentrad_context &c) { return text(long(c.reset_button.gpio)); }},
            {"gpio_mode", [](const sentrad_context &c) { return text(long(c.mode_button.gpio)); }},
            {"gpio_power", [](const sentrad_context &c) {
                 // A disabled power or status line is reported as gpio 0 whatever number is
                 // stored, so a default of 0 means the line is off.
                 return text(long(c.power.enabled ? c.power.gpio : 0)); }},
            {"gpio_status", [](const sentrad_context &c) {
                 return text(long(c.status.enabled ? c.status.gpio : 0)); }},
            {"gpio_off", [](const sentrad_context &c) { return text(long(c.io.gpio_off)); }},
            {"debug", [](const sentrad_context &c) { return text(c.io.debug); }},
        }},
        {"sms", {
            {"start", [](const sentrad_context &c) { return text(c.sms.start); }},
            {"interval", [](const sentrad_context &c) { return text(long(c.sms.interval)); }},
            {"send_answer_back", [](const sentrad_context &c) { return text(c.sms.send_answer_back); }},
            {"sender_as_text", [](const sentrad_context &c) { return text(c.sms.sender_as_text); }},
            {"catch_all", [](const sentrad_context &c) { return c.catch_all ? c.catch_all->command : ""; }},
        }},
        {"time", {
            {"time_source", [](const sentrad_context &c) { return c.time_source; }},
            {"interval", [](const sentrad_context &c) { return text(long(c.time_interval)); }},
        }},
        {"ppp", {
            {"start", [](const sentrad_context &c) {
                 // The ppp, modem and wan keys are kept per modem record; modems() makes both
                 // records carry the documented default.
                 return modems(c, [](const modem_record &m) { return text(m.ppp_start); }); }},
            {"restart", [](const sentrad_context &c) {
                 return modems(c, [](const modem_record &m) { return text(m.restart); }); }},
            {"hold_nocarrier", [](const sentrad_context &c) {
                 return modems(c, [](const modem_record &m) { return text(m.hold_nocarrier); }); }},
            {"timeout", [](const sentrad_context &c) {
                 return modems(c, [](const modem_record &m) { return text(long(m.timeout)); }); }},
        }},
        {"modem", {
            {"gpio", [](const sentrad_context &c) {
                 return modems(c, [](const modem_record &m) { return text(long(m.gpio)); }); }},
            {"disable", [](const sentrad_context &c) {
                 return modems(c, [](const modem_record &m) { return text(long(m.disable)); }); }},
            {"cmd_on", [](const sentrad_context &c) {
                 return modems(c, [](const modem_record &m) { return text(long(m.cmd_on)); }); }},
            {"band", [](const sentrad_context &c) {
                 return modems(c, [](const modem_record &m) { return text(long(m.band)); }); }},
            {"disable_roaming", [](const sentrad_context &c) {
                 return modems(c, [](const modem_record &m) { return text(m.disable_roaming); }); }},
            {"slot", [](const sentrad_context &c) {
                 return modems(c, [](const modem_record &m) { return text(long(m.slot)); }); }},
            {"ctrl", [](const sentrad_context &c) {
                 return modems(c, [](const modem_record &m) { return m.ctrl; }); }},
            {"sim_pin", [](const sentrad_context &c) {
                 return modems(c, [](const modem_record &m) { return m.has_sim_pin ? m.sim_pin : ""; }); }},
            {"wait_for_sim", [](const sentrad_context &c) {
                 return modems(c, [](const modem_record &m) { return text(m.wait_for_sim); }); }},
        }},
        {"gps", {
            {"start", [](const sentrad_context &c) { return text(c.gps.start); }},
            {"device", [](const sentrad_context &c) { return c.gps.device; }},
            {"baudrate", [](const sentrad_context &c) { return text(long(c.gps.baudrate)); }},
            {"gpio_on", [](const sentrad_context &c) { return text(long(c.gps.gpio_on)); }},
            {"run_gpsd", [](const sentrad_context &c) { return text(c.gps.run_gpsd); }},
            {"gpsd_port", [](const sentrad_context &c) { return text(long(c.gps.gpsd_port)); }},
            {"gpsd_debug", [](const sentrad_context &c) { return text(long(c.gps.gpsd_debug)); }},
            {"gps_bufsize", [](const sentrad_context &c) { return text(long(c.gps.bufsize)); }},
            {"gps_queue_limit", [](const sentrad_context &c) { return text(c.gps.queue_limit); }},
            {"assist_now", [](const sentrad_context &c) { return text(c.gps.assist_now); }},
            {"tcp_init_str", [](const sentrad_context &c) { return text(c.gps.tcp_init_str); }},
            {"gptxt_file", [](const sentrad_context &c) { return text(c.gps.gptxt->path); }},
            {"gptxt_writeout", [](const sentrad_context &c) { return text(long(c.gps.gptxt->writeout)); }},
            {"gptxt_clean", [](const sentrad_context &c) { return text(long(c.gps.gptxt->clean)); }},
            {"dr_invert_direction", [](const sentrad_context &c) { return text(c.gps.dr_invert_direction); }},
            {"ekf_bufsize", [](const sentrad_context &c) { return text(long(c.gps.ekf.bufsize)); }},
            {"ekf_minpulses", [](const sentrad_context &c) { return text(long(c.gps.ekf.minpulses)); }},
            {"ekf_hyster_high", [](const sentrad_context &c) { return text(long(c.gps.ekf.hyster_high)); }},
            {"ekf_hyster_low", [](const sentrad_context &c) { return text(long(c.gps.ekf.hyster_low)); }},
            {"ekf_counter_high", [](const sentrad_context &c) { return text(long(c.gps.ekf.counter_high)); }},
            {"ekf_counter_low", [](const sentrad_context &c) { return text(long(c.gps.ekf.counter_low)); }},
        }},
        {"firewall", {
            {"nflog_start", [](const sentrad_context &c) { return text(c.nflog.start); }},
            {"nflog_group", [](const sentrad_context &c) { return text(long(c.nflog.group)); }},
            {"nflog_payload_length", [](const sentrad_context &c) { return text(long(c.nflog.payload_length)); }},
        }},
        {"wan", {
            {"start", [](const sentrad_context &c) {
                 return modems(c, [](const modem_record &m) { return text(m.wan_start); }); }},
            {"chat_verbose", [](const sentrad_context &c) {
                 return modems(c, [](const modem_record &m) { return text(m.chat_verbose); }); }},
        }},
        {"switch", {
            {"dhcp_rebind", [](const sentrad_context &c) {
                 // dhcp_rebind is kept per port and is reported as "yes" if any port has it. A
                 // default of "no" therefore needs every port false, and no ports at all also
                 // gives "no".
                 bool any = false;
                 for (const auto &port : c.ports)
                     any = any || port.dhcp_rebind;
                 return text(any); }},
        }},
    };
    return table;
}

} // namespace

TEST_F(config_test, documented_defaults_are_the_readers_defaults)
{
    // If the page yields nothing, the loop below would check nothing and pass. The assertion stops
    // the test and prints the path instead.
    const auto documented = manpage_defaults(manpage_path());
    ASSERT_FALSE(documented.empty()) << manpage_path();
    // Reading an empty file leaves only what the reader sets on its own, which is what the page
    // documents.
    read("");
    const std::set<std::string> sentrad_sections = {"watchdog", "gpio", "sms", "time", "ppp",
                                                    "modem", "gps", "firewall", "wan", "switch"};
    for (const auto &[section, keys] : documented) {
        // Sections outside this list are not checked here.
        if (!sentrad_sections.count(section))
            continue;
        for (const auto &[key, value] : keys) {
            const auto s = settings().find(section);
            // A documented key with no reader is a failure, but the loop goes on, so one run
            // reports every missing key.
            if (s == settings().end() || !s->second.count(key)) {
                ADD_FAILURE() << "[" << section << "] " << key << ": documented default " << value
                              << " has no entry in this test's table";
                continue;
            }
            EXPECT_EQ(s->second.at(key)(*ctx_), value) << "[" << section << "] " << key;
        }
    }
    // Every entry of the table is a documented default: the two lists name the same keys.
    for (const auto &[section, keys] : settings())
        for (const auto &[key, field] : keys)
            EXPECT_TRUE(documented.count(section) && documented.at(section).count(key))
                << "[" << section << "] " << key << ": no default in tessaro.conf(5)";
    // An empty file must read without any log output.
    EXPECT_TRUE(captured_log().empty());
}

TEST_F(config_test, defaults_come_back_on_a_reread_without_the_key)
{
    // The defaults apply again at every read: values from the previous file do not linger for
    // the settings the reader resets. (The page says which ones do.)
    read("[watchdog]\ninterval = 0\n[gps]\ndevice = /dev/ttyUSB0\nekf_bufsize = 99\n"
         "[firewall]\nnflog_payload_length = 9\n[switch]\ndhcp_rebind = yes\n");
    // This confirms the first read took effect. Without it, the later comparison could pass
    // because the value never changed.
    ASSERT_EQ(ctx_->gps.device, "/dev/ttyUSB0");
    read("");
    const auto documented = manpage_defaults(manpage_path());
    for (const auto &[section, key] : std::vector<std::pair<std::string, std::string>>{
             {"watchdog", "interval"}, {"gps", "device"}, {"gps", "ekf_bufsize"},
             {"firewall", "nflog_payload_length"}, {"switch", "dhcp_rebind"}})
        EXPECT_EQ(settings().at(section).at(key)(*ctx_), documented.at(section).at(key)) << key;
}
