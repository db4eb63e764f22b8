// The restarts after a read of the configuration file, and the scheduled re-reads.
#include "runtime/reload.h"

#include "admin/admin.h"
#include "config/config.h"
#include "gps/gps.h"
#include "modem/modem.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace {

const char gpsd_pid_file[] = "/var/run/gpsd.run";

// The old gpsd goes; the GPS service starts it again with the new settings.
void stop_gpsd()
{
    FILE *file = std::fopen(gpsd_pid_file, "re");
    if (!file)
        return;
    char text[11] = {};
    const std::size_t length = std::fread(text, 1, 10, file);
    std::fclose(file);
    text[length] = 0;
    const int pid = std::atoi(text);
    if (pid > 0)
        kill(pid, SIGTERM);
}

// Outputs the file no longer names are closed and freed.
void drop_unmarked(std::list<gps_target> &list)
{
    for (auto it = list.begin(); it != list.end();) {
        if (it->flags & GPS_TARGET_MARK) {
            it->flags &= ~GPS_TARGET_MARK;
            ++it;
        } else {
            gpio_gps_target_close(&*it);
            it = list.erase(it);
        }
    }
}

void restart_modems(sentrad_context *ctx)
{
    for (auto &modem : ctx->modems) {
        if (modem.owner.running && modem.owner.pid > 0) {
            // Its exit path powers the modem up again. It stays marked running until it is
            // reaped, so that nothing else starts on the modem meanwhile.
            kill(modem.owner.pid, SIGTERM);
        } else if (modem.ppp_start) {
            // At start-up the power-on command is under way and brings the modem up.
            if (sentrad_running)
                gpio_modem_restart(&modem);
            else
                sys_timer_create(0, 0, gpio_modem_bringup, &modem);
        }
    }
    modem_record &modem1 = ctx->modems[0];
    if (!modem1.ppp_start && !modem1.name.empty())
        sys_timer_create(1, 0, gpio_wan_startup, &modem1);
    gpio_wan_watch_update(&modem1);
}

} // namespace

void gpio_reload_restart(sentrad_context *ctx, int full)
{
    if (sentrad_running) {
        stop_gpsd();
        gpio_adminsock_create(ctx);
        drop_unmarked(ctx->gps.targets);
        drop_unmarked(ctx->gps.servers);
    }
    gpio_gps_reinit(&ctx->gps);
    if (full)
        restart_modems(ctx);
    if (ctx->gps.odometer)
        gpio_odometer_start(ctx);
    if (sentrad_running)
        gpio_gps_restart(&ctx->gps);
}

void gpio_reread_config_full(void *ctx) { gpio_read_config_file(static_cast<sentrad_context *>(ctx), 1); }

void gpio_reread_config_routes(void *ctx) { gpio_read_config_file(static_cast<sentrad_context *>(ctx), 0); }

void gpio_schedule_config_reread(sentrad_context *ctx, int full)
{
    const sys_timer_callback reread = full ? gpio_reread_config_full : gpio_reread_config_routes;
    sys_timer_cancel(reread, ctx); // one pending re-read of each kind is enough
    sys_timer_create(0, 0, reread, ctx);
}
