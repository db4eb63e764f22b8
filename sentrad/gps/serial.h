// Raw serial line open, shared by the receiver and the serial outputs.
#pragma once

#include <termios.h>

// termios speed of a baud rate; unknown rates log and give 9600.
speed_t gpio_gps_line_speed(int baud);
// Opens `path` non-blocking, close-on-exec, raw 8N1 at `baud`; descriptor or -1 (logged).
int gpio_gps_serial_open(const char *path, int baud);
// Raw 8N1 at `baud` on an open line (also when the receiver changes its speed); 0 or -1.
int gpio_gps_serial_attributes(int fd, int baud);
