// TCP target connection: a non-blocking connect driven by the messages themselves.
//
// States (gps_tcp_state): 0 closed, 1 socket created, 2 non-blocking, 3 connecting,
// 4 connected, 5 closing. Each message runs the machine from the current state; only 4 sends
// (first the service's tcp_init_str once per connection), every other state drops the
// message. Socket creation and connect attempts wait tcp_retry seconds (5) after the
// last failure, so a refusing peer is tried once per 5 s and never blocks the daemon.
#pragma once

struct gps_target;

// Runs the state machine with one message.
void gpio_gps_tcp_send(gps_target *target, const char *data, int length);
// Makes `fd` non-blocking; false (logged) on failure.
bool gpio_gps_tcp_nonblocking(int fd);
// Closing: unregisters and closes the connection, records the failure time, closed.
void gpio_gps_tcp_close(gps_target *target);
