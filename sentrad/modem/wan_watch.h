// Carrier watch of a modem in WAN mode (modem1 with [ppp] start off and [wan] start on).
//
// In WAN mode the data link is the modem's network interface, not a PPP link: "wwan<slot>",
// or "wwan<unit>" once the bring-up renamed it to the unit of its SIM (modem_record ppp_unit).
// The watch asks the kernel for its list of network links over a routing-netlink socket
// and power-cycles the modem (the bring-up's power-cycle step, status 0) when that
// interface is up without carrier or when the modem says its first packet-data context is
// not active. For slot 0 it keeps the marker "<lock_dir>/ppp0" (the status output's
// source) in step with the carrier.
//
// Contract (entry points in modem.h):
// - gpio_wan_watch_update(modem), the start: stops a previous watch; with PPP start on or
//   WAN start off it only logs "WAN CARRIER check disabled". Otherwise it deletes a stale
//   master lock "<lock_dir>/modem" (the daemon's own pid, or a pid that kill(pid, 0)
//   refuses), opens a NETLINK_ROUTE socket bound to port 0 without groups, registers it,
//   starts the request timer (first after 20 ticks, then every 40) and runs
//   "<wan_script> start" fire-and-forget through the shell. Socket or bind failures are
//   logged and leave the watch (and the WAN script) off.
// - The request is the 20-byte link dump (length 17, RTM_GETLINK, NLM_F_REQUEST|NLM_F_DUMP,
//   the incremented sequence number, port 0, family AF_PACKET, 3 bytes of padding), sent to
//   the kernel. Each time the socket is readable: look up the index of "wwan<ppp_unit>"
//   (SIOCGIFINDEX, -1 when absent), read 4096-byte chunks without waiting (at most
//   WAN_WATCH_MAX_CHUNKS per call) and, when the interface exists, walk them
//   (wan_watch_scan). A loss logs "<name>: carrier lost", schedules the power cycle at
//   the next tick and is reported once per call. Slot 0: delete the marker after a loss,
//   create it otherwise (also when the interface is absent). Then ask the modem
//   "at!scact?\r": a first "!SCACT" line whose state after the ":" does not start with
//   "1,1" schedules the power cycle; no such line (ERROR, no answer) does nothing.
// - gpio_wan_watch_stop(modem): with a socket open, logs "gpio_wan_cleanup: clean up from
//   previous run", cancels the request timer, unregisters and closes the socket and drops
//   a context query still open. The power-cycle step calls it, so the watch runs until
//   the next power cycle and starts again when the bring-up's chat dial ends
//   (gpio_wan_watch_start_exit) or at the next configuration read with restart.
// - gpio_wan_terminate(ctx): for modem1 in WAN mode deletes the marker, refreshes the
//   status output once and runs "<wan_script> stop" fire-and-forget through the shell.
//
// Nothing here waits: the netlink socket is read with MSG_DONTWAIT from the loop, the
// context query goes through the non-blocking AT client, and the power cycle is a
// one-shot timer (one pending at a time per modem). The kernel's answer is untrusted:
// every message is bounded by the chunk before a field is read.
#pragma once

#include <cstddef>

enum {
    WAN_WATCH_CHUNK = 4096,     // bytes per receive
    WAN_WATCH_MAX_CHUNKS = 64,  // receives per readable socket; the rest waits for the next pass
    WAN_WATCH_FIRST_DELAY = 20, // ticks (5 s) to the first request
    WAN_WATCH_INTERVAL = 40,    // ticks (10 s) between requests
};

// Walks the netlink messages of one chunk: true when an RTM_NEWLINK message for interface
// `index` reports it up (IFF_UP) and not running (IFF_RUNNING clear). The walk goes on while
// 16 bytes are left and stops at a length below 16 or beyond the chunk, at NLMSG_DONE and at
// the first loss; a link message too short for its interface record is skipped unread.
bool wan_watch_scan(const void *chunk, std::size_t size, int index);

// Test seam: how the interface index is looked up (name, watch socket) -> index or -1;
// null restores SIOCGIFINDEX on the watch socket.
typedef int (*wan_watch_index_lookup)(const char *name, int socket);
void wan_watch_set_index_lookup(wan_watch_index_lookup lookup);
