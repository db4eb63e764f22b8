// Firewall log: packets that the packet filter sends to an NFLOG group become runs of
// the configured firewall script, with the packet's details as NFLOG_* variables.
#pragma once

struct sentrad_context;

// Called once by start-up. With [firewall] nflog_start off: nothing, 0. Otherwise binds
// the group and registers the socket with the loop: 0, or -1 after a logged failure (the
// firewall log then stays off for the rest of the run).
int gpio_nflog_setup(sentrad_context *ctx);
// Termination: unregisters and closes what start opened.
void gpio_nflog_teardown(sentrad_context *ctx);
