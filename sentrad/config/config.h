// Reading and re-reading the device configuration file into the daemon context.
//
// gpio_read_config_file(ctx, full): the whole read of sentrad_config_path; drops what the
// previous read defined, applies the defaults, reads the sections in their fixed order
// and hands the restarts to the runtime (runtime/reload.h). `full` also restarts the
// modems (start-up, SIGUSR1, admin "reload all"); 0 is the lighter re-read after a
// routing change or a plain admin "reload".
#pragma once

struct sentrad_context;

void gpio_read_config_file(sentrad_context *ctx, int full);

// The same with an explicit file (tests, admin tools).
void gpio_read_config(sentrad_context *ctx, int full, const char *path);

// The daemon's start-up: the first, full read. Termination: the action lists of the
// buttons and the SMS commands, and the catch-all command.
void gpio_config_setup(sentrad_context *ctx);
void gpio_config_teardown(sentrad_context *ctx);

// Per-pair callback given to the configuration library: 0 for every pair of a known
// section, -1 and a warning for an unknown section. May write into `value`.
int gpio_config_callback(const char *section, const char *key, char *value, void *ctx);

// Name lookup used for target and server addresses; replaceable by tests (no network).
// Fills the IPv4 address, returns 0, or -1 with errno set.
struct in_addr;
extern int (*gpio_config_resolve_host)(const char *host, in_addr *address);
