// Placeholders for the WAN start-up and carrier watch, which are not built yet: the
// start-up says so in the log, so a device configured for WAN mode is not silently idle.
#include "modem/modem.h"

#include <syslog.h>

void gpio_wan_startup(void *)
{
    syslog(LOG_WARNING, "WAN start-up not available in this build\n");
}
void gpio_wan_startup_exit(int, child_owner *, int) {}
void gpio_wan_watch_update(modem_record *) {}
