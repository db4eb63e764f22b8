// The WAN start-up and carrier watch are still to come; until then the start-up and
// the configuration reader call these and nothing happens.
#include "modem/modem.h"

void gpio_wan_startup(void *) {}
void gpio_wan_startup_exit(int, child_owner *, int) {}
void gpio_wan_watch_update(modem_record *) {}
