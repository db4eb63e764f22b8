// gpsd as the consumer of the "gpsd" class FIFO: started as the service's child.
#pragma once

struct gps_service;

// With run_gpsd on: starts gpsd on the FIFO (port 0 becomes 2947 in the record).
void gpio_gps_gpsd_start(gps_service *service);
