// Link to the PIC micro-controller on its serial line: hardware watchdog and output.
// Results are not used by the daemon.
#pragma once

int serial_libopen(const char *device);
int serial_set_wdog(int seconds); // 0 switches the watchdog off
int serial_feed(int unused);
int serial_set_output(int on);
