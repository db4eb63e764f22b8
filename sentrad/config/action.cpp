/*
 * Turns "N,ACTION" configuration values into gpio_action records and keeps action lists ordered by
 * N. gpio_read_action and gpio_builtin_name both read builtin_table. A row with a command becomes
 * a shell command, and a row without one becomes a built-in function.
 */
#include "config/action.h"

#include <cstdlib>
#include <cstring>

namespace {

struct builtin_entry {
    const char *name;
    gpio_builtin builtin; // none: command below
    const char *command;
};

// Names usable as ACTION in "N,ACTION" values.
const builtin_entry builtin_table[] = {
    {"RESET", gpio_builtin::none, "/bin/dd if=/etc/tessaro.conf.orig of=/etc/tessaro.conf"},
    {"REBOOT", gpio_builtin::none, "/sbin/reboot"},
    {"MOUNT", gpio_builtin::none, "/bin/tsmount"},
    {"UMOUNT", gpio_builtin::none, "/bin/tsumount"},
    {"HALT", gpio_builtin::none, "/sbin/halt"},
    {"CANCEL", gpio_builtin::cancel, nullptr},
    {"OFF", gpio_builtin::off, nullptr},
    {"OUT_ON", gpio_builtin::out_on, nullptr},
    {"OUT_OFF", gpio_builtin::out_off, nullptr},
    {"SMS_STATUS", gpio_builtin::sms_status, nullptr},
    {"GPI", gpio_builtin::gpi, nullptr},
    {"WLAN", gpio_builtin::wlan, nullptr},
    {"DIP", gpio_builtin::dip, nullptr},
};

} // namespace

gpio_action gpio_read_action(const char *value)
{
    gpio_action action;
    const char *text = value ? value : "";
    if (const char *comma = std::strchr(text, ',')) {
        // "5,OFF" gives n 5 and action text "OFF". Without a comma, N stays 0. A negative N such
        // as "-1" wraps to a very large unsigned value.
        action.n = static_cast<unsigned>(std::atoi(text)); // atoi stops at the comma
        text = comma + 1;
    }
    while (*text == ' ' || *text == '\t')
        ++text;
    // Matching is exact and case-sensitive, and trailing blanks are kept, so "off" or "OFF "
    // becomes a shell command.
    for (const auto &entry : builtin_table) {
        if (std::strcmp(entry.name, text) != 0)
            continue;
        action.builtin = entry.builtin;
        if (entry.command)
            action.command = entry.command;
        return action;
    }
    action.command = text;
    return action;
}

const char *gpio_builtin_name(gpio_builtin builtin)
{
    // Only rows without a command are searched, so gpio_builtin::none never matches and gives "".
    for (const auto &entry : builtin_table)
        if (entry.builtin == builtin && !entry.command)
            return entry.name;
    return builtin == gpio_builtin::press_duration ? "press duration" : "";
}

void gpio_init_list(gpio_action_list &list) { list.clear(); }

void gpio_list_insert(gpio_action_list &list, gpio_action action)
{
    auto at = list.begin();
    // The comparison is strictly greater, so a new entry goes before older ones with equal N.
    // Inserting 5 into 10,5,5 gives 10,5(new),5,5.
    while (at != list.end() && at->n > action.n)
        ++at;
    list.insert(at, std::move(action));
}
