// sentrad: the device-control daemon. Brings the subsystems up in their fixed order
// and hands over to the event loop.
#include "admin/admin.h"
#include "admin/admin_commands.h"
#include "config/config.h"
#include "gps/gps.h"
#include "gps/inband.h"
#include "io/io.h"
#include "modem/modem.h"
#include "nflog/nflog.h"
#include "runtime/context.h"
#include "runtime/loop.h"
#include "runtime/routewatch.h"
#include "runtime/startup.h"
#include "runtime/worker.h"
#include "ubx/ubx.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

bool is_terminating() { return sentrad_terminating; }

void worker_died(void *) { gpio_sms_socket_close(); }

void worker_restarted(void *ctx) { gpio_sms_socket_reopen_later(&static_cast<sentrad_context *>(ctx)->sms); }

} // namespace

int main(int argc, char **argv, char **envp)
{
    if (!gpio_startup_init(argc, argv, envp))
        return 1;
    switch (gpio_parse_options(argc, argv)) {
    case 1:
        return 0;
    case -1:
        return 1;
    }

    const int pid_fd = gpio_pidfile_create(sentrad_pid_path.c_str(), 2);
    if (pid_fd <= 0)
        return 1;
    if (sentrad_daemonize)
        sys_daemonize();

    openlog(sentrad_program_name.c_str(), LOG_PID, LOG_SYSLOG);
    sys_set_log_identity(sentrad_program_name.c_str(), LOG_SYSLOG); // the fatal-signal path logs by itself
    syslog(LOG_INFO, "%s started\n", sentrad_program_name.c_str());
    if (gpio_pidfile_write(pid_fd, static_cast<long>(getpid())) != 0) {
        syslog(LOG_ERR, "%s: Failed to write PID file %s\n", sentrad_program_name.c_str(), sentrad_pid_path.c_str());
        return 1;
    }
    close(pid_fd);

    static sentrad_context ctx; // lives for the whole process
    gpio_read_config_file(&ctx, 1);

    worker_set_hooks({is_terminating, worker_died, worker_restarted});
    worker_start(&ctx.worker, gpio_sms_worker, &ctx);

    for (auto &modem : ctx.modems)
        if (modem.timeout <= 0)
            modem.timeout = 2;

    for (gpio_input *button : {&ctx.reset_button, &ctx.mode_button}) {
        button->action[1] = gpio_action();
        button->action[1].builtin = gpio_builtin::press_duration;
        button->has_action[1] = true;
    }

    sentrad_ctx = &ctx;
    on_terminate = gpio_terminate;
    on_hangup = gpio_hangup;

    sys_init_signals();
    sys_init_fds();
    if (sys_init_timers() != 0)
        return 1;

    gpio_ubx_init(&ctx.gps);
    // The dead-reckoning checks restart the receiver as an admin client would; the
    // answer goes to standard output.
    ctx.gps.ubx.restart = [](gps_service *, const char *level) {
        gpio_adminsock_find_cmd(sentrad_ctx, 1, "gpsrestart", std::string(level));
    };
    gpio_setup_gps(&ctx.gps);
    gpio_gps_inband_setup(&ctx.gps);
    gpio_setup_ports(&ctx);
    gpio_start_timers(&ctx);
    gpio_sms_init(&ctx);
    if (gpio_adminsock_create(&ctx) != 0)
        syslog(LOG_INFO, "Admin sock creation %s failed\n", "/var/spool/gpio_admin.sock");
    gpio_routewatch_open(&ctx);
    gpio_nflog_start(&ctx);
    gpio_modems_power_on(&ctx);
    gpio_setup_ethleds(&ctx);
    sys_add_signal_hook(gpio_signal_hook, &ctx);
    if (ctx.gps.odometer)
        gpio_odometer_start(&ctx);

    sentrad_running = true;
    syslog(LOG_INFO, "Starting main loop\n");
    sys_run();
}
