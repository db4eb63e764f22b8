// Set-up and tear-down of the UBX engine in the daemon: the engine starts empty, its
// automatic receiver restarts go through the admin command table, and the odometer
// set-up is scheduled when a filter rule uses distances.
#include "ubx/ubx.h"

#include "admin/admin_commands.h"
#include "gps/gps.h"
#include "runtime/context.h"

#include <string>

void gpio_ubx_setup(sentrad_context *ctx)
{
    gpio_ubx_init(&ctx->gps);
    // The dead-reckoning checks restart the receiver as an admin client would; the
    // answer goes to standard output.
    ctx->gps.ubx.restart = [](gps_service *, const char *level) {
        gpio_adminsock_find_cmd(sentrad_ctx, 1, "gpsrestart", std::string(level));
    };
    if (ctx->gps.odometer)
        gpio_odometer_start(ctx);
}

void gpio_ubx_teardown(sentrad_context *ctx) { gpio_ubx_shutdown(&ctx->gps); }
