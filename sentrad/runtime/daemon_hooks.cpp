// The daemon's reactions to signals, run from the loop: SIGHUP goes on to the modems'
// children; SIGUSR1 schedules a full re-read, SIGUSR2 reopens the GPS outputs, SIGSEGV
// re-executes the program.
#include "runtime/startup.h"

#include "gps/gps.h"
#include "runtime/context.h"
#include "runtime/reload.h"

#include <signal.h>
#include <syslog.h>

void gpio_hangup(void)
{
    if (!sentrad_ctx)
        return;
    for (auto &modem : sentrad_ctx->modems)
        if (modem.owner.pid > 0)
            kill(modem.owner.pid, SIGHUP);
}

void gpio_signal_hook(void *data, int signal)
{
    auto *ctx = static_cast<sentrad_context *>(data);
    switch (signal) {
    case SIGUSR1:
        syslog(LOG_INFO, "Schedule reparsing of config file\n");
        gpio_schedule_config_reread(ctx, 1);
        break;
    case SIGUSR2:
        gpio_gps_reopen_outputs(&ctx->gps);
        break;
    case SIGSEGV:
        gpio_self_restart();
        break;
    default:
        break;
    }
}
