// sentrad: the device-control daemon. Brings the subsystems up in their fixed order and
// hands over to the event loop; the terminate hook (runtime/shutdown.cpp) takes them down.
// The order and its reasons: docs/sentrad-lifecycle.md.
#include "admin/admin.h"
#include "config/config.h"
#include "gps/gps.h"
#include "io/io.h"
#include "modem/modem.h"
#include "nflog/nflog.h"
#include "runtime/context.h"
#include "runtime/loop.h"
#include "runtime/routewatch.h"
#include "runtime/startup.h"
#include "ubx/ubx.h"

#include <syslog.h>

int main(int argc, char **argv, char **envp)
{
    const int status = gpio_process_setup(argc, argv, envp); // options, PID file, syslog
    if (status >= 0)
        return status;

    static sentrad_context ctx; // lives for the whole process
    gpio_config_setup(&ctx);
    gpio_sms_worker_setup(&ctx);
    if (gpio_runtime_setup(&ctx) != 0)
        return 1;
    gpio_ubx_setup(&ctx);
    gpio_gps_setup(&ctx);
    gpio_io_setup(&ctx);
    gpio_modem_setup(&ctx);
    gpio_admin_setup(&ctx);
    gpio_routewatch_open(&ctx);
    gpio_nflog_setup(&ctx);
    // Last: a crash while starting ends the process rather than re-executing it.
    sys_add_signal_hook(gpio_signal_hook, &ctx);

    sentrad_running = true;
    syslog(LOG_INFO, "Starting main loop\n");
    sys_run();
}
