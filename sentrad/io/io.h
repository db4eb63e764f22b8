// Digital I/O of the gateway: the ignition, the reset and mode buttons, the numbered
// inputs, the power and status outputs, the PIC watchdog and output, the delayed
// shutdown after the ignition goes off, the DIP switches and the switch-port LEDs.
//
// Everything runs in the daemon's loop: gpio_io_setup opens the ports once, creates the
// periodic timers whose callbacks are below and sets up the LED watches; at the end
// gpio_watchdog_stop comes first and gpio_io_teardown last.
// Levels are active low: 0 is pressed (button) or on (ignition, inputs), 1 released / off.
#pragma once

#include <sys/types.h>

#include <ctime>

struct sentrad_context;
struct gpio_input;
struct gpio_output;

// Request codes of the platform's GPIO driver ("/dev/gpio/N").
constexpr unsigned long GPIO_REQ_INPUT = 0x4700;
constexpr unsigned long GPIO_REQ_READ = 0x80044701;  // int *
constexpr unsigned long GPIO_REQ_OUTPUT = 0x4702;
constexpr unsigned long GPIO_REQ_WRITE = 0x40044703; // int *
constexpr unsigned long GPIO_REQ_IRQ_MODE = 0x80044704;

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

// One read level of a polled line after the read itself: debounce, accept, run the
// action of the new level (the poll callbacks above end here).
void gpio_input_level(gpio_input *input, unsigned char level);

// A button's release action: picks the configured command by how long the button was
// held (press and release times of the record, CLOCK_MONOTONIC).
void gpio_press_duration(gpio_input *button);

// Built-in actions of an input record.
void gpio_suicide(gpio_input *input);        // OFF: shutdown in N seconds
void gpio_suicide_cancel(gpio_input *input); // CANCEL: postpone a pending shutdown
void gpio_pic_output(int on);                // OUT_ON / OUT_OFF, unless the PIC is blocked

// The PIC link may be used (default). Blocked, nothing is sent to the PIC except the
// watchdog's switch-off when the daemon ends.
bool gpio_pic_allowed(void);
void gpio_pic_allow(bool allowed);

// Power-off request: SIGUSR2 to this process (the init process, 1), after the shutdown
// script when there is one. Tests running outside a PID namespace point both at their own.
extern pid_t gpio_init_pid;
extern const char *gpio_shutdown_script; // "/etc/scripts.d/shutdown.sh"

// DIP switches 1 to 6 (GPIO 1122 to 1127), -1 for a switch that cannot be read.
void gpio_read_dips(int dips[6]);

// Switch-port LED watches (start-up, once).
void gpio_setup_ethleds(sentrad_context *ctx);

// Start-up (once): the buttons' release actions, the ports, the periodic timers (only for
// ports that are open) and the LED watches.
void gpio_io_setup(sentrad_context *ctx);
void gpio_io_start_timers(sentrad_context *ctx);
// Termination, first step: the PIC watchdog off, so that a slow stop cannot have the
// device reset under it.
void gpio_watchdog_stop(void);
// Termination, last step: closes the ports, the LED watches and the PIC link.
void gpio_io_teardown(sentrad_context *ctx);
