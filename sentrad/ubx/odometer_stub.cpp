// Stand-in until the dead-reckoning work brings the odometer timers: says so loudly.
#include "gps/gps.h"

#include <syslog.h>

void gpio_odometer_start(sentrad_context *)
{
    syslog(LOG_NOTICE, "Odometer timers not available in this build\n");
}
