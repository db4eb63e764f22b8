// "connections" and "add_connection". Built into the daemon core with the
// configuration reader, whose target and server parsers add the entries.
#include "gps/connection_commands.h"

#include "admin/admin_request.h"
#include "config/config_sections.h"
#include "gps/deliver.h"
#include "gps/gps.h"
#include "gps/gps_types.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One entry per keyword that "add_connection" accepts: kind is the GPS_TARGET_* kind bit passed to
// the parser, and server picks the server parser and an immediate open over the target parser.
struct connection_kind {
    const char *keyword;
    unsigned kind;
    bool server;
};

// "udp_server" is not offered here.
const connection_kind kinds[] = {
    {"udp_target", GPS_TARGET_UDP, false},    {"tcp_target", GPS_TARGET_TCP, false},
    {"serial_target", GPS_TARGET_SERIAL, false}, {"file_target", GPS_TARGET_FILE, false},
    {"tcp_server", GPS_TARGET_TCP, true},
};

// Best-effort answer: with no reply descriptor (fd < 0) nothing is written, and a short or failed
// write is neither retried nor reported.
void reply(int fd, const std::string &text)
{
    if (fd < 0)
        return;
    const ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
}

// Matches by prefix, in table order, so "tcp_server 1234" selects the tcp_server entry; the first
// entry whose keyword starts the argument wins, and nullptr leads to the "Unknown connection type"
// reply.
const connection_kind *find_kind(const std::string &argument)
{
    for (const auto &k : kinds)
        if (argument.compare(0, std::strlen(k.keyword), k.keyword) == 0)
            return &k;
    return nullptr;
}

// The value: everything after the first space, leading "=" and white space skipped.
std::string value_of(const std::string &argument)
{
    // Without a space there is no value, even when the keyword matched, and the caller answers
    // "Missing argument".
    const auto space = argument.find(' ');
    if (space == std::string::npos)
        return {};
    // Example: "file_target = x" has its first space at index 11; "= " is skipped, giving "x". If
    // only separators follow, the result is empty.
    const auto start = argument.find_first_not_of("= \t\r\n\v\f", space + 1);
    return start == std::string::npos ? std::string() : argument.substr(start);
}

} // namespace

// Admin handler: the unique_ptr owns the request, so it is deleted on return.
void gpio_gps_cmd_connections(void *data)
{
    // Removes this callback's timer entry for this request before the request is freed, so the
    // timer cannot fire again with a deleted pointer.
    sys_timer_cancel(gpio_gps_cmd_connections, data);
    std::unique_ptr<admin_request> request(static_cast<admin_request *>(data));
    if (request->reply_fd >= 0)
        gpio_gps_list_connections(&request->context->gps, request->reply_fd);
}

void gpio_gps_cmd_add_connection(void *data)
{
    sys_timer_cancel(gpio_gps_cmd_add_connection, data);
    // Taking ownership first means every early return below still deletes the request.
    std::unique_ptr<admin_request> request(static_cast<admin_request *>(data));
    const int fd = request->reply_fd;
    // A missing argument becomes "", which no keyword matches, so the reply is "Unknown connection
    // type ''".
    const std::string argument = request->argument.value_or("");
    const connection_kind *kind = find_kind(argument);
    if (!kind) {
        reply(fd, "Unknown connection type '" + argument + "'\n");
        return;
    }
    std::string value = value_of(argument);
    if (value.empty()) {
        reply(fd, "Missing argument, command ignored.\n");
        return;
    }
    sentrad_context *ctx = request->context;
    // The parsers take a plain char pointer, so the value is copied into a NUL-terminated buffer
    // that lives until this handler returns.
    std::vector<char> text(value.begin(), value.end());
    text.push_back(0);
    // A server is opened at once; gpio_gps_open_servers opens only servers whose descriptor is
    // below 1, so servers already open are left as they are.
    if (kind->server) {
        gpio_config_parse_server(ctx, kind->kind, text.data());
        gpio_gps_open_servers(&ctx->gps);
    } else {
        // Opened by the next delivery: TCP by its state machine, the others by the reopen.
        gpio_config_parse_target(ctx, kind->kind, text.data());
    }
    // After the confirmation comes the full connection table, which includes the new entry; both
    // go only to a valid reply descriptor.
    reply(fd, "Connection added.\n");
    if (fd >= 0)
        gpio_gps_list_connections(&ctx->gps, fd);
}
