// Set-up and tear-down of the GPS service as the daemon sees it: the service itself, its
// in-band control and the one-second tick of the periodic GPTXT items; at the end every
// output and the receiver.
#include "gps/gps.h"

#include "gps/gps_types.h"
#include "gps/inband.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <sys/socket.h>
#include <syslog.h>

void gpio_gps_setup(sentrad_context *ctx)
{
    gpio_setup_gps(&ctx->gps);
    gpio_gps_inband_setup(&ctx->gps);
    sys_timer_create(4, 4, gpio_gptxt_tick, ctx);
}

void gpio_gps_teardown(sentrad_context *ctx)
{
    // Sockets are closed with SO_REUSEADDR so that a restarted daemon can bind at once.
    for (auto *list : {&ctx->gps.targets, &ctx->gps.servers}) {
        for (auto &target : *list) {
            if (target.fd > 0 && (target.flags & (GPS_TARGET_UDP | GPS_TARGET_TCP))) {
                const int on = 1;
                if (setsockopt(target.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
                    syslog(LOG_INFO, "setsockopt failed: %m\n");
            }
        }
    }
    gpio_gps_shutdown(&ctx->gps);
}
