// Modem bring-up, the WAN watch and the SMS command channel come with the modem and SMS
// work. The worker process already runs (an idle loop of its own) so that its
// supervision works; it serves no sockets yet.
#include "modem/modem.h"

#include "runtime/context.h"
#include "runtime/loop.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>

void gpio_modem_bringup(void *) {}
void gpio_modem_bringup_exit(int, child_owner *, int) {}
void gpio_wan_startup(void *) {}
void gpio_wan_startup_exit(int, child_owner *, int) {}
void gpio_wan_watch_update(modem_record *) {}

void gpio_sms_socket_open(sms_settings *) {}

void gpio_sms_socket_close(void)
{
    if (sentrad_sms_fd >= 0)
        close(sentrad_sms_fd);
    sentrad_sms_fd = -1;
}

void gpio_sms_socket_reopen_later(sms_settings *) {}

void gpio_sms_worker(void *)
{
    static char identity[25];
    std::snprintf(identity, sizeof identity, "%s (child)", sentrad_program_name.c_str());
    closelog();
    openlog(identity, LOG_PID, LOG_DAEMON);
    sys_set_log_identity(identity, LOG_DAEMON);
    syslog(LOG_INFO, "%s started\n", identity);
    sys_init_signals();
    sys_init_fds();
    sys_init_timers();
    sys_run();
}
