// One dispatched admin command. The dispatcher creates it and hands it, as the data of a
// one-shot zero-delay timer, to the command's handler, which then owns it: the handler
// cancels its timer (sys_timer_cancel(handler, request)), does its work, writes its reply
// to reply_fd with plain write calls and deletes the request (or hands it on to a timer
// of its own that deletes it later).
#pragma once

#include <optional>
#include <string>

struct sentrad_context;

struct admin_request {
    sentrad_context *context = nullptr;
    std::string name;                    // the command word
    std::optional<std::string> argument; // everything after the first space
    int reply_fd = -1; // client connection, control reply pipe, or 1 for internal callers
};
