// Admin commands of the receiver ingest, handlers after the admin-socket contract: each
// is a one-shot zero-delay timer callback whose data is an admin_request that it owns.
#pragma once

// "gps" [off|on]: stop or restart reading from the receiver.
void gpio_gps_cmd_gps(void *request);
// "gps_queue": receive-buffer fill and queue length.
void gpio_gps_cmd_queue(void *request);
