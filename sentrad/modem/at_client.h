// The daemon's side of the worker's AT sockets: one command line to a modem, its answer
// back through a callback. The worker owns the modem's serial line and serialises the
// dialogues; the daemon only connects to "/var/run/gpio_at<slot>.sock", sends the line,
// and collects what comes until the worker closes the connection.
//
// Nothing here waits: the connection is non-blocking, its answer is read from the loop,
// and a deadline timer ends an exchange the worker does not finish. The answer is
// untrusted modem text, bounded to 199 bytes and 20 reads.
#pragma once

#include <string>

// answered: the worker closed the connection (answer complete); false: no socket, no
// connection, or the deadline passed (answer holds what came until then, maybe nothing).
typedef void (*at_client_callback)(void *data, bool answered, const std::string &answer);

enum {
    AT_CLIENT_MAX_COMMAND = 49,      // bytes of one command line sent
    AT_CLIENT_MAX_ANSWER = 199,      // bytes of answer kept
    AT_CLIENT_MAX_READS = 20,        // reads of one answer
    AT_CLIENT_MAX_PENDING = 8,       // exchanges open at once
    AT_CLIENT_DEADLINE = 48,         // ticks (12 s): the worker gives a modem 5 s per answer
};

// Starts an exchange with the modem in `slot`. The callback runs later from the loop,
// exactly once, also when the socket cannot be used ("Failed to create socket for PPPD
// AT", "Failed to connect to socket for PPPD AT", logged at LOG_ERR). A command longer
// than 49 bytes is cut; control bytes other than the final carriage return are refused
// before anything is sent (logged; callback with no answer). Result 0, or -12 when too
// many exchanges are open (no callback then).
int at_client_request(int slot, const std::string &command, unsigned deadline_ticks, at_client_callback callback,
                      void *data);
// Drops every open exchange started with `data` without calling back (its owner goes away).
void at_client_cancel(void *data);
// True while an exchange started with `data` is open.
bool at_client_busy(void *data);
// Exchanges open now.
int at_client_pending(void);

// Test seam: the socket path format (one %d for the slot); null restores the default.
void at_client_set_socket_format(const char *format);
