// Receiver power: the u-blox module is power-cycled through its GPIO at start-up.
#pragma once

struct gps_service;

// Pin low now, high again 2 s later. A missing pin number is logged and skipped.
void gpio_gps_receiver_power(gps_service *service);
