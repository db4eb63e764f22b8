// The TCP and UDP servers of the GPS service and the clients of the TCP servers.
//
// A TCP server accepts clients into the target list (newest first) as copies of itself
// (direction bits, local address, identifier) that get every message passing the
// server's filter. A UDP server is only bound: nothing is read from or sent to it.
// A client write never waits: what the client's socket cannot take is kept as its
// pending tail (whole messages, bounded) and sent first, at its next write or by a
// retry every tick; a client whose tail would outgrow the bound (a peer that reads too
// slowly) or whose socket takes nothing of it for 2 s (a peer that stopped reading) is
// dropped with the "writing failed" line. Everything written to a client must go
// through gpio_gps_client_write, so that it queues behind the tail.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

struct gps_service;
struct gps_target;

// Accept handler of a listening server (event-loop callback; data: the server). A server
// whose accept runs out of descriptors is closed and opened again 10 s later.
void gpio_tcp_server_accept(int fd, void *data);

// Writes one message to a client; a failure closes the client and marks it -1 so that
// the next delivery removes the entry.
void gpio_gps_client_write(gps_target *client, const char *data, int length);
// Termination: no more retries of pending tails.
void gpio_gps_clients_stop(gps_service *service);

// One drain's writes to clients without a filter: between hold and flush, a client write
// of the message the drain offers only notes it, and the flush sends each such client its
// messages with as few system calls as its socket takes, in the same order and with the
// same pending tail, log lines and dropping as single writes (a client that fails is
// also taken off the list when a later message of the drain was offered, as the delivery
// of that message would have done). The queue must stay untouched until the flush
// returns. Clients with a filter are written at once: their filter decisions must stop
// with their failure.
void gpio_gps_clients_hold(gps_service *service, const std::deque<std::string> *queue);
void gpio_gps_clients_offer(std::size_t index); // the queue entry delivered next
void gpio_gps_clients_flush();

// Test seam: the bound of a client's pending tail in bytes (0: 1 MiB).
void gpio_gps_set_client_pending_max(std::size_t bytes);
