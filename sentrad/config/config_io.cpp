// [watchdog], [gpio] and [switch]: the digital I/O settings.
#include "config/config_sections.h"

#include "io/io.h"

#include <syslog.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// The upper limit for a button action's N, in seconds.
const unsigned max_press_seconds = 60;

// Input number k of "input<k>", "gpio_in<k>", "hysteresis<k>": all digits of the key.
int key_number(const char *key)
{
    // Collects every digit anywhere in the key, not just a suffix, so "gpio_in3" gives 3 and
    // "hysteresis12" gives 12. A key without digits gives atoi("") = 0.
    std::string digits;
    for (const char *p = key; *p; ++p)
        if (std::isdigit(static_cast<unsigned char>(*p)))
            digits += *p;
    return std::atoi(digits.c_str());
}

gpio_input *find_input(sentrad_context *ctx, int number)
{
    // Linear search that returns the first record with this number, or nullptr when there is none.
    for (auto &input : ctx->inputs)
        if (input.number == number)
            return &input;
    return nullptr;
}

// One "(N,ACTION)" group at *p; false (and the whole value logged) when malformed.
bool read_group(const char *&p, gpio_action &action, bool &has_action)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p != '(')
        return false;
    // The group ends at the first ')', so the action text inside it cannot contain one.
    const char *close = std::strchr(p + 1, ')');
    if (!close)
        return false;
    const std::string inner(p + 1, close);
    p = close + 1;
    action = gpio_read_action(inner.c_str());
    // "(5,)" parses successfully but leaves has_action false: no function and an empty command.
    has_action = action.is_function() || !action.command.empty();
    return true;
}

// "(N1,ACTION1)(N2,ACTION2)", the second group optional: actions for level 0 and 1.
void gpio_read_io_cmd_2(gpio_input &input, const char *value)
{
    // Both levels are cleared before parsing. A malformed first group therefore leaves the input
    // with no actions, while a malformed second group keeps the first.
    input.action[0] = input.action[1] = gpio_action();
    input.has_action[0] = input.has_action[1] = false;
    const char *p = value;
    if (!read_group(p, input.action[0], input.has_action[0])) {
        syslog(LOG_ERR, "invalid config: %s\n", value);
        return;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    // Any non-blank text after the first group must be a second group. "(0,OFF) x" logs an error
    // but keeps level 0's action.
    if (*p && !read_group(p, input.action[1], input.has_action[1]))
        syslog(LOG_ERR, "invalid config: %s\n", value);
}

// "A,B" or "A": extra equal polls before a change to level 0 / level 1 is accepted.
void read_hysteresis(sentrad_context *ctx, const char *key, const char *value)
{
    const int number = key_number(key);
    // Number 0, from "hysteresis" or "hysteresis0", targets the ignition input instead of a
    // numbered input.
    gpio_input *input = number == 0 ? &ctx->ignition : find_input(ctx, number);
    if (!input) {
        syslog(LOG_DAEMON | LOG_EMERG, "HYST: unknown input %d\n", number);
        return;
    }
    char *end = nullptr;
    // "3" sets both thresholds to 3, and "3,5" sets level 0 to 3 and level 1 to 5. Text that is
    // not a number gives 0.
    const long a = std::strtol(value, &end, 10);
    long b = a;
    if (const char *comma = std::strchr(value, ','))
        b = std::strtol(comma + 1, nullptr, 10);
    input->threshold[0] = static_cast<int>(a);
    input->threshold[1] = static_cast<int>(b);
}

void read_button(gpio_input &button, const char *value)
{
    gpio_action action = gpio_read_action(value);
    // N is unsigned, so "-1,REBOOT" wraps past 60 and is rejected here as well.
    if (action.n > max_press_seconds) {
        syslog(LOG_ERR, "Reset/Mode button action interval out of range [0..%ds]: '%s'\n",
               static_cast<int>(max_press_seconds), value);
        return;
    }
    gpio_list_insert(button.actions, std::move(action));
}

void set_output(gpio_output &output, const char *value, int (*fn)(int))
{
    // A GPIO number of 0 or less disables the output, but the value function is set either way.
    output.gpio = cfg_int(value);
    output.enabled = output.gpio > 0;
    output.value_fn = fn;
}

} // namespace

int gpio_config_watchdog(sentrad_context *ctx, const char *key, char *value)
{
    auto &w = ctx->watchdog;
    // Repeated keys overwrite earlier ones. Unknown keys are ignored.
    if (!std::strcmp(key, "start"))
        w.start = cfg_bool(value);
    else if (!std::strcmp(key, "interval"))
        w.interval = cfg_int(value);
    else if (!std::strcmp(key, "gpio_on"))
        w.gpio_on = cfg_int(value);
    else if (!std::strcmp(key, "gpio_feed"))
        w.gpio_feed = cfg_int(value);
    else if (!std::strcmp(key, "cmd_on"))
        w.cmd_on = cfg_int(value);
    return 0;
}

int gpio_config_gpio(sentrad_context *ctx, const char *key, char *value)
{
    if (!std::strcmp(key, "gpio_ign"))
        ctx->ignition.gpio = cfg_int(value);
    else if (!std::strcmp(key, "ignition"))
        gpio_read_io_cmd_2(ctx->ignition, value);
    else if (!std::strcmp(key, "ign_boot"))
        ctx->io.ign_boot = cfg_int(value);
    else if (!std::strcmp(key, "gpio_off"))
        ctx->io.gpio_off = cfg_int(value);
    else if (!std::strcmp(key, "gpio_but"))
        ctx->reset_button.gpio = cfg_int(value);
    else if (!std::strcmp(key, "button"))
        read_button(ctx->reset_button, value);
    else if (!std::strcmp(key, "gpio_mode"))
        ctx->mode_button.gpio = cfg_int(value);
    else if (!std::strcmp(key, "mode"))
        read_button(ctx->mode_button, value);
    else if (!std::strcmp(key, "gpio_power"))
        set_output(ctx->power, value, gpio_output_toggle);
    else if (!std::strcmp(key, "gpio_status"))
        set_output(ctx->status, value, gpio_output_connection_lock);
    else if (!std::strcmp(key, "debug"))
        ctx->io.debug = cfg_bool(value);
    else if (!std::strncmp(key, "gpio_in", 7)) {
        // Only sets the pin of an input that already exists. On a first read, "gpio_in<k>" placed
        // before "input<k>" has no effect; on a re-read the record survives from the previous
        // read.
        if (gpio_input *input = find_input(ctx, key_number(key)))
            input->gpio = cfg_int(value);
    } else if (!std::strncmp(key, "input", 5)) {
        const int number = key_number(key);
        gpio_input *input = find_input(ctx, number);
        if (!input) {
            // A new record gets its number and a back-pointer to the context. Its pin stays at the
            // default until a "gpio_in<k>" key sets it.
            input = &ctx->inputs.emplace_back();
            input->context = ctx;
            input->number = number;
        }
        gpio_read_io_cmd_2(*input, value);
    } else if (!std::strncmp(key, "hysteresis", 10))
        read_hysteresis(ctx, key, value);
    return 0;
}

int gpio_config_switch(sentrad_context *ctx, const char *key, char *value)
{
    if (!std::strcmp(key, "dhcp_rebind")) {
        // Applies to all four switch ports at once.
        for (auto &port : ctx->ports)
            port.dhcp_rebind = cfg_bool(value);
    } else if (!std::strncmp(key, "ethled", 6) && key[6] >= '1' && key[6] <= '4' && !key[7])
        ctx->ports[key[6] - '1'].gpio = cfg_int(value);
    return 0;
}
