// Set-up pieces shared by start-up and the "gps" command.
#pragma once

struct gps_service;

// Everything that follows a successful receiver open: buffer and queue, class FIFOs,
// gpsd, the reader, the time-sync pipe, the drain timer and the GPTXT write-out.
// `fd` is the open receiver. 0, or -1 when out of memory (nothing is then left
// allocated, the receiver stays open and unregistered). When the loop refuses the
// receiver, the rest is set up, the receiver is closed (logged) and service->fd is -1.
int gpio_gps_setup_service(gps_service *service, int fd);
