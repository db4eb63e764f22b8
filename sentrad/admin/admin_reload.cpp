// "reload" [all]: re-reads the configuration file. "all" is the full re-read that also
// restarts the modems (as SIGUSR1 does); anything else is the lighter re-read that keeps
// the modems' connections up. No reply.
#include "admin/admin_commands.h"

#include "admin/admin_request.h"
#include "config/config.h"

void gpio_admin_cmd_reload(void *data)
{
    sys_timer_cancel(gpio_admin_cmd_reload, data);
    auto *request = static_cast<admin_request *>(data);
    const bool full = request->argument && *request->argument == "all";
    gpio_read_config_file(request->context, full ? 1 : 0);
    delete request;
}
