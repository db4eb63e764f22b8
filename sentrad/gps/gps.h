// GPS service entry points used by start-up, the configuration reader, the signals and
// termination.
#pragma once

struct sentrad_context;
struct gps_service;
struct gps_target;

// The daemon's start-up (once): the service below, in-band control, the GPTXT tick.
// Termination: every output (sockets with SO_REUSEADDR first), the receiver, the buffers.
void gpio_gps_setup(sentrad_context *ctx);
void gpio_gps_teardown(sentrad_context *ctx);

// The service itself: receiver power, targets, receiver, queue, FIFOs, gpsd, drain timer.
// 0, or -1 when out of memory. A receiver that cannot be opened is logged once and the
// service runs without it.
int gpio_setup_gps(gps_service *service);

// Serial line open shared by the receiver and serial targets; descriptor or -1.
int gpio_gps_serial_open(const char *path, int baud);

// Drops an output's connection: unregisters and closes its descriptors; fd becomes 0
// so that the service reopens it.
void gpio_gps_target_close(gps_target *target);

// After a configuration read: open targets and servers from the new settings.
void gpio_gps_reinit(gps_service *service);
// After a re-read of a running daemon: restart gpsd and the periodic work.
void gpio_gps_restart(gps_service *service);

// SIGUSR2: the connection table to the log, then every UDP, serial and file output
// reopened and every established TCP connection dropped.
void gpio_gps_reopen_outputs(gps_service *service);

// Connection table to `fd`, or to the log when fd is 0 ("CONN:"/"SERV:" lines).
void gpio_gps_list_connections(gps_service *service, int fd);

// One-second tick of the periodic GPTXT items (loop timer; data: the context).
void gpio_gptxt_tick(void *ctx);

// Termination: closes every output and the receiver, frees the buffers.
void gpio_gps_shutdown(gps_service *service);

// Dead-reckoning / odometer timers, started when a filter rule uses distances.
void gpio_odometer_start(sentrad_context *ctx);
