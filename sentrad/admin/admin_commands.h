// The admin command table and its dispatch. The same dispatch serves the admin socket,
// in-band control lines from GPS outputs and the automatic receiver restarts: a command
// found in the table runs later, from the event loop, as the callback of a one-shot
// zero-delay timer whose data is its admin_request (see admin_request.h).
#pragma once

#include "runtime/loop.h"

#include <memory>
#include <optional>
#include <string>

struct sentrad_context;

struct admin_command {
    sys_timer_callback handler; // null: listed, but nothing runs (e.g. "quit")
    const char *name;           // null ends the table
    const char *arguments;      // argument text shown by "help"
    const char *help;
};

// The table in its fixed order, ended by an entry without name.
extern const admin_command gpio_admin_commands[];
constexpr int ADMIN_COMMAND_COUNT = 52;

// Entry by exact, case-sensitive name (first match), or null.
const admin_command *gpio_adminsock_lookup(const std::string &name);

// 0 when the command exists: its handler is scheduled with a new request that takes the
// argument (and `hold`, see admin_request); an entry without handler is accepted and
// ignored. -1 when there is no such command (nothing is scheduled).
int gpio_adminsock_find_cmd(sentrad_context *ctx, int reply_fd, const std::string &name,
                            std::optional<std::string> argument, std::shared_ptr<void> hold = nullptr);

// Commands of the admin socket itself.
void gpio_admin_cmd_help(void *request);   // "help": heading and one line per entry
void gpio_admin_cmd_reload(void *request); // "reload" [all]: re-read the configuration

// Writes a whole reply to `fd`; a client that is gone or does not read loses it.
void gpio_admin_reply(int fd, const char *data, std::size_t length);
