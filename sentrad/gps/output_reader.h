// What a socket output sends back: the event-loop callback of every connected UDP
// target, connected TCP target and accepted client.
//
// "OUTPUT 0:0" / "OUTPUT 0:1" lines from any output switch the digital output; on an
// output with direction bit 0x200 the in-band control lines ("TSCTL:", "SHELL:") go to
// the control hook; on one with bit 0x100 whatever is left is written to the receiver.
// A TCP peer that closes (or resets) its end is closed here at once, so that its
// readable end of stream cannot keep the loop busy: a target reconnects 5 s later, a
// client's entry goes with the next delivery.
#pragma once

struct gps_target;

// Event-loop callback; data: the gps_target.
void gpio_gps_output_reader(int fd, void *data);

// In-band control of an output with bit 0x200: gets the received text (NUL-terminated,
// `length` bytes) and returns non-zero when it took it ("TSCTL:" commands that ran,
// "SHELL:" lines). Null until the in-band control is installed: nothing is taken.
extern int (*gpio_gps_control_hook)(gps_target *output, char *data, int length);

// Switches the digital output (1 on, 0 off) for "OUTPUT" lines. The default drives
// the PIC link's output when the program has one.
extern void (*gpio_gps_output_switch)(int on);
