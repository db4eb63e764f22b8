// What the GPS queue hands on to the other parts of the GPS service: the outputs, the
// GPTXT store (gptxt_store.h) and the time-sync reader (timesync.h).
#pragma once

struct gps_service;

// Offers one message to every output (the drain's last step).
void gpio_gps_deliver(gps_service *service, const char *data, int length);
// Opens the configured targets whose descriptor is <= 0 (set-up step 2).
void gpio_gps_open_targets(gps_service *service);
// Opens the servers whose descriptor is < 1 (start-up, after the receiver set-up).
void gpio_gps_open_servers(gps_service *service);

// Keeps a queued $GPTXT sentence for the GPTXT file (write-out interval > 0).
void gpio_gps_gptxt_add(gps_service *service, const char *data, int length);
// Arms the GPTXT file write-out (last step of the set-up).
void gpio_gptxt_writeout_arm(gps_service *service);
// Event-loop callback of the time-sync pipe's read end (data: the service).
void gpio_gps_timesync_read(int fd, void *data);
