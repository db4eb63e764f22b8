// The TCP and UDP servers of the GPS service and the clients of the TCP servers.
//
// A TCP server accepts clients into the target list (newest first) as copies of itself
// (direction bits, local address, identifier) that get every message passing the
// server's filter. A UDP server is only bound: nothing is read from or sent to it.
// A client write waits at most 500 ms for buffer space: a client whose socket stays
// full (a peer that stopped reading) is dropped after that instead of stalling the
// daemon, and with it every other output, for good.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

struct gps_service;
struct gps_target;

// Accept handler of a listening server (event-loop callback; data: the server).
void gpio_tcp_server_accept(int fd, void *data);

// Writes one message to a client; a failure closes the client and marks it -1 so that
// the next delivery removes the entry.
void gpio_gps_client_write(gps_target *client, const char *data, int length);

// One drain's writes to clients without a filter: between hold and flush, a client write
// of the message the drain offers only notes it, and the flush sends each such client its
// messages with as few system calls as its socket takes, in the same order and with the
// same patience per message, log lines and dropping as single writes (a client that
// fails is also taken off the list when a later message of the drain was offered, as the
// delivery of that message would have done). The queue must stay untouched until the
// flush returns. Clients with a filter are written at once: their filter decisions must
// stop with their failure.
void gpio_gps_clients_hold(gps_service *service, const std::deque<std::string> *queue);
void gpio_gps_clients_offer(std::size_t index); // the queue entry delivered next
void gpio_gps_clients_flush();

// Test seam: the longest wait of one client write for buffer space (<= 0: 500 ms).
void gpio_gps_set_client_send_timeout(int ms);
