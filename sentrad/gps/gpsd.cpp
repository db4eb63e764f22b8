// gpsd reads the "gpsd" class FIFO, which carries the GGA, GSA, RMC and GSV sentences.
// It runs as the service's single child; gpsd puts itself in the background and leaves
// its PID in "/var/run/gpsd.run", where a configuration re-read finds it to stop it.
#include "gps/gpsd.h"

#include "gps/gps_types.h"
#include "runtime/child.h"

#include <sys/stat.h>

#include <cstdio>

void gpio_gps_gpsd_start(gps_service *service)
{
    if (!service->run_gpsd)
        return;
    if (service->gpsd_port == 0)
        service->gpsd_port = 2947;
    chmod("/var/gps", 0755);
    chmod("/var/gps/gpsd.fifo", 0644);
    char command[100];
    std::snprintf(command, sizeof command,
                  "/usr/sbin/gpsd -D %d -S %d -P /var/run/gpsd.run /var/gps/gpsd.fifo",
                  service->gpsd_debug, service->gpsd_port);
    service->owner.exit_callback = nullptr;
    exec_single(&service->owner, command, 0);
}
