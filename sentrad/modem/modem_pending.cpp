// Modem bring-up and the WAN watch come with the modem bring-up work; until then the
// start-up and the configuration reader call these and nothing happens.
#include "modem/modem.h"

void gpio_modem_bringup(void *) {}
void gpio_modem_bringup_exit(int, child_owner *, int) {}
void gpio_wan_startup(void *) {}
void gpio_wan_startup_exit(int, child_owner *, int) {}
void gpio_wan_watch_update(modem_record *) {}
