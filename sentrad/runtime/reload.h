// What a read of the configuration file sets going in the running daemon, and the
// re-reads that SIGUSR1, the admin socket and the route watch schedule.
//
// The reader (config/) fills the context and then calls gpio_reload_restart: from the
// second read on, gpsd is stopped, the admin socket re-created and the outputs that the
// file no longer names closed; every read re-opens the GPS outputs, a `full` one
// restarts the modems, the odometer set-up is scheduled when configured, and a running
// daemon restarts gpsd and the periodic GPTXT work.
#pragma once

struct sentrad_context;

void gpio_reload_restart(sentrad_context *ctx, int full);

// Loop-timer callbacks of the scheduled re-reads (data: the context). Each kind cancels
// a pending timer of its own kind before it reads.
void gpio_reread_config_full(void *ctx);
void gpio_reread_config_routes(void *ctx);

// Schedules a re-read of that kind on the next tick (one-shot, delay 0).
void gpio_schedule_config_reread(sentrad_context *ctx, int full);
