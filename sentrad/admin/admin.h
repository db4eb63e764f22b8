// The administration socket "/var/spool/gpio_admin.sock": local tools (the console tool,
// scripts, busvard's "gptxt" feed) connect and send one command line per write; the
// command table and its dispatch are in admin_commands.h.
#pragma once

struct sentrad_context;

// Creates the listening socket at `path` unless the context already holds one (a
// configuration re-read calls it again). The descriptor (also stored in ctx->admin_fd),
// or -1 (logged).
int gpio_adminsock_open(sentrad_context *ctx, const char *path);
// The same at "/var/spool/gpio_admin.sock"; 0, or -1 (the caller logs the failure).
int gpio_adminsock_create(sentrad_context *ctx);
// The daemon's start-up: the socket at the default path, or one logged failure and the
// daemon runs without it. Nothing closes it at termination: the process end does.
void gpio_admin_setup(sentrad_context *ctx);
// Closes the listening socket, every connection and the retry timer.
void gpio_adminsock_close(sentrad_context *ctx);
