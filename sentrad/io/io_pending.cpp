// Input polling, watchdog feeding and the switch LEDs come with the I/O work; the
// start-up already creates their timers, which do nothing until then.
#include "io/io.h"

void gpio_button_poll(void *) {}
void gpio_ignition_poll(void *) {}
void gpio_input_poll(void *) {}
void gpio_watchdog_feed(void *) {}
void gpio_setup_ethleds(sentrad_context *) {}
