// One dispatched admin command. The dispatcher creates it and hands it, as the data of a
// one-shot zero-delay timer, to the command's handler, which then owns it: the handler
// cancels its timer (sys_timer_cancel(handler, request)), does its work, writes its reply
// to reply_fd with plain write calls and deletes the request (or hands it on to a timer
// of its own that deletes it later). A request from an admin client holds that client's
// connection open until it is deleted, so that its reply can never reach some other
// descriptor that took the number meanwhile.
#pragma once

#include <memory>
#include <optional>
#include <string>

struct sentrad_context;

struct admin_request {
    sentrad_context *context = nullptr;
    std::string name;                    // the command word
    std::optional<std::string> argument; // everything after the first space
    int reply_fd = -1; // client connection, control reply pipe, or 1 for internal callers
    std::shared_ptr<void> hold = nullptr; // keeps reply_fd open while the request lives
};
