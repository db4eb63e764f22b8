// The GPTXT file ([gps] gptxt_file): the newest $GPTXT sentence of every kind (the text
// between the first and second comma, "IO", "DIP", "CAN", ...), rewritten every
// gptxt_writeout seconds with mode 0444. Entries at least gptxt_clean seconds old are
// dropped at a write-out instead of written. The entries survive re-reads; a write-out
// interval <= 0 after a re-read clears them and leaves an empty file behind.
#pragma once

#include <cstddef>

struct gps_service;

// Kinds kept at most; a new kind beyond it pushes out the oldest (logged).
constexpr std::size_t GPTXT_STORE_MAX = 256;

// Keeps a queued $GPTXT sentence (called by the queue while the interval is > 0).
void gpio_gps_gptxt_add(gps_service *service, const char *data, int length);
// Set-up: the write-out timer, first run after 1 s, then every interval.
void gpio_gptxt_writeout_arm(gps_service *service);
// After a re-read: keep the timer with the new interval, create it, or (interval <= 0)
// delete it, drop every entry and write the file once at once.
void gpio_gptxt_writeout_reread(gps_service *service);
// Termination: no more write-outs.
void gpio_gptxt_writeout_stop(gps_service *service);
// The write-out itself (timer callback; data: the service).
void gpio_gptxt_writeout(void *service);

// Test seam: the number of kinds kept (0: GPTXT_STORE_MAX).
void gpio_gptxt_set_store_max(std::size_t entries);
