// Admin commands on the message filter of the GPS outputs: profiles, rule listings,
// the rules' state in the log, and restarting their intervals.
#include "admin/admin_io.h"

#include "admin/admin_commands.h"
#include "admin/admin_request.h"
#include "kvf_filter.h"
#include "runtime/loop.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Room for 62 characters and the NUL; snprintf cuts anything longer, so a long chain name shortens
// the reply instead of overrunning the buffer.
constexpr std::size_t filter_reply_max = 62;

// Cancels the timer that carried the request so it cannot fire again; the caller then owns the
// request and must delete it.
admin_request *take(sys_timer_callback handler, void *data)
{
    sys_timer_cancel(handler, data);
    return static_cast<admin_request *>(data);
}

void reply(const admin_request *request, const char *text)
{
    gpio_admin_reply(request->reply_fd, text, std::char_traits<char>::length(text));
}

// A formatted reply of at most 62 characters.
template <typename... Args>
void reply_short(const admin_request *request, const char *format, Args... args)
{
    char text[filter_reply_max + 1];
    std::snprintf(text, sizeof text, format, args...);
    reply(request, text);
}

// The argument cut at its first blank: the chain, and whether anything followed.
struct chain_argument {
    std::string chain;
    bool has_rest = false;
    std::string rest;
};

// For example, "gps1 3" gives chain "gps1" and rest "3", and "gps1" gives no rest; "gps1 " sets
// has_rest with an empty rest.
chain_argument split(const std::string &argument)
{
    chain_argument out;
    const std::size_t blank = argument.find(' ');
    out.chain = argument.substr(0, blank);
    if (blank != std::string::npos) {
        out.has_rest = true;
        out.rest = argument.substr(blank + 1);
    }
    return out;
}

} // namespace

void gpio_admin_cmd_profile(void *data)
{
    admin_request *request = take(gpio_admin_cmd_profile, data);
    if (!request->argument) {
        reply(request, kvf_getprofiles());
    } else {
        const chain_argument arg = split(*request->argument);
        if (!arg.has_rest) {
            reply_short(request, "Current profile for '%s': %d\n", arg.chain.c_str(), kvf_getprofile(arg.chain.c_str()));
        } else {
            // A rest that is not a number reads as 0; values up to 0 become 0 and values above
            // 0x7FFFFFFF become 0x7FFFFFFF, so "-5" switches to profile 0.
            long nr = std::strtol(arg.rest.c_str(), nullptr, 10);
            if (nr <= 0 || nr > 0x7FFFFFFF)
                nr = nr > 0 ? 0x7FFFFFFF : 0;
            kvf_profile(arg.chain.c_str(), static_cast<int>(nr));
            reply_short(request, "Switching profile '%s' to %d\n", arg.chain.c_str(), static_cast<int>(nr));
        }
    }
    delete request;
}

void gpio_admin_cmd_rules(void *data)
{
    admin_request *request = take(gpio_admin_cmd_rules, data);
    chain_argument arg;
    // Without an argument the chain stays empty, and without a second word the profile is -1.
    if (request->argument)
        arg = split(*request->argument);
    const int profile = arg.has_rest ? static_cast<int>(std::strtol(arg.rest.c_str(), nullptr, 10)) : -1;
    reply(request, kvf_getrules(arg.chain.c_str(), profile));
    delete request;
}

void gpio_admin_cmd_rules_debug(void *data)
{
    // The request is deleted before the dump, and no reply is written.
    delete take(gpio_admin_cmd_rules_debug, data);
    kvf_dump();
}

void gpio_admin_cmd_filter_reset(void *data)
{
    admin_request *request = take(gpio_admin_cmd_filter_reset, data);
    // Without an argument nothing is reset and no reply is sent; a missing rule is passed as null
    // and shown as "all".
    if (request->argument) {
        const chain_argument arg = split(*request->argument);
        kvf_reset(arg.chain.c_str(), arg.has_rest ? arg.rest.c_str() : nullptr);
        reply_short(request, "filter <%s:%s> reset", arg.chain.c_str(), arg.has_rest ? arg.rest.c_str() : "all");
    }
    delete request;
}
