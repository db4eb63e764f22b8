// The GPS outputs: UDP, TCP, serial and file targets, and the clients of the TCP servers.
//
// Records live in gps_service::targets (newest first). A descriptor > 0 is open, 0 is
// closed and waits for its reopen (UDP, serial, file: 5 s after a delivery finds it
// closed; TCP: its own connection state machine), -1 marks a client that failed and is
// dropped by the next delivery. Opening, the reopen timer and the per-kind write live
// here; the TCP connection itself in tcp_target.cpp, files in file_target.cpp.
#pragma once

struct gps_service;
struct gps_target;

// A socket for a UDP or TCP entry (remote address for the messages, local address
// bound): SO_REUSEADDR and TCP_NODELAY on TCP. Descriptor > 0, or -1 (logged).
int gpio_gps_target_socket(gps_target *target);

// Writes one message that passed the filter to a target (not to a client): one write on
// UDP, serial and file outputs (a failure closes the output until its reopen), the
// connection state machine on TCP.
void gpio_gps_target_write(gps_target *target, const char *data, int length);

// Schedules the 5 s reopen of the targets unless one is already pending.
void gpio_gps_schedule_reopen(gps_service *service);

// Frees what an entry holds besides its record (control pipe); the caller unlinks it.
// The descriptor must already be closed or negative.
void gpio_gps_target_release(gps_target *target);

// Whole seconds of the wall clock; the TCP retry counts in these.
int gpio_gps_now();
// Test seam: replaces the clock (null restores gettimeofday).
void gpio_gps_set_clock(int (*now)());
