// Routing-table watcher: IPv4 unicast route changes re-read the configuration (without
// restarting the modems), so that GPS targets bound to interface addresses follow.
// At most one re-read per second of wall-clock time.
#pragma once

#include <cstddef>

struct sentrad_context;

// Opens the netlink socket and registers it with the loop; failures are logged and the
// daemon runs without the watcher. 0 or -1.
int gpio_routewatch_open(sentrad_context *ctx);
void gpio_routewatch_close(void);

// One netlink datagram (at most the first 120 bytes) seen at `now` (whole seconds):
// true when it is an accepted change (logged and a re-read scheduled).
bool gpio_routewatch_handle(sentrad_context *ctx, const void *data, std::size_t length, long now);

// Whole seconds of the last accepted change (0 before the first).
extern long gpio_routewatch_last_change;
