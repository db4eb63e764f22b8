// Digital I/O entry points used by start-up, the configuration reader and termination.
#pragma once

struct sentrad_context;
struct gpio_output;

// Value functions of the two outputs, applied every refresh.
int gpio_output_toggle(int value);          // power output: 1 s square wave
int gpio_output_connection_lock(int value); // status output: 1 while "/var/lock/ppp0" exists

// Opens "/dev/gpio/N" as input (reads the level into *level) or output; -1 on failure
// with "Failed to open port %d: %m\n".
int gpio_open_port(int gpio, int is_input, unsigned char *level);

// Start-up: opens the outputs, buttons, numbered inputs and the ignition, applies
// ign_boot, and arms the PIC watchdog when [watchdog] start is on.
void gpio_setup_ports(sentrad_context *ctx);

// Periodic work (loop timer callbacks).
void gpio_output_refresh(void *output);   // data: gpio_output
void gpio_button_poll(void *input);       // data: gpio_input
void gpio_ignition_poll(void *input);     // data: gpio_input
void gpio_input_poll(void *input);        // data: gpio_input
void gpio_watchdog_feed(void *ctx);       // data: sentrad_context

// Switch-port LED watches (start-up, once).
void gpio_setup_ethleds(sentrad_context *ctx);

// Termination: PIC watchdog off, close the ports.
void gpio_io_shutdown(sentrad_context *ctx);
