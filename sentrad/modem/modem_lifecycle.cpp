// Set-up and tear-down of the modems and the SMS command channel in the daemon.
#include "modem/modem.h"

#include "io/io.h"
#include "modem/modem_types.h"
#include "runtime/child.h"
#include "runtime/context.h"
#include "runtime/worker.h"

#include <unistd.h>

#include <cstdio>

namespace {

bool is_terminating() { return sentrad_terminating; }

void worker_died(void *) { gpio_sms_socket_close(); }

void worker_restarted(void *ctx) { gpio_sms_socket_reopen_later(&static_cast<sentrad_context *>(ctx)->sms); }

// "/usr/bin/gpio N 1" switches the modem on; `next` runs when that command ends.
void power_on(modem_record &modem, child_exit_callback next)
{
    char command[48];
    std::snprintf(command, sizeof command, "/usr/bin/gpio %d 1", modem.disable);
    modem.owner.exit_callback = next;
    exec_single(&modem.owner, command, 0);
}

} // namespace

void gpio_sms_worker_setup(sentrad_context *ctx)
{
    worker_set_hooks({is_terminating, worker_died, worker_restarted});
    worker_start(&ctx->worker, gpio_sms_worker, ctx);
}

void gpio_modem_setup(sentrad_context *ctx)
{
    for (auto &modem : ctx->modems)
        if (modem.timeout <= 0)
            modem.timeout = 2; // only at start-up: a re-read keeps what the file says
    gpio_sms_init(ctx);
    for (auto &modem : ctx->modems)
        if (modem.ppp_start && !modem.name.empty())
            power_on(modem, gpio_modem_bringup_exit);
    modem_record &modem1 = ctx->modems[0];
    if (!modem1.ppp_start && modem1.wan_start && !modem1.name.empty())
        power_on(modem1, gpio_wan_startup_exit);
}

void gpio_modem_teardown(sentrad_context *ctx)
{
    gpio_wan_terminate(ctx);
    gpio_sms_shutdown(ctx);
}
