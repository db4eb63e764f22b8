// "help": the heading, then one line per table entry in table order, "quit" included.
#include "admin/admin_commands.h"

#include "admin/admin_request.h"

#include <cstdio>
#include <string>

void gpio_admin_cmd_help(void *data)
{
    sys_timer_cancel(gpio_admin_cmd_help, data);
    auto *request = static_cast<admin_request *>(data);
    std::string reply = "INFO: Available commands:\n";
    for (const admin_command *entry = gpio_admin_commands; entry->name; ++entry) {
        char line[150]; // the console tool's line buffer: longer lines are cut
        const int n = std::snprintf(line, sizeof line, "INFO: %s %s: %s\n", entry->name,
                                    entry->arguments, entry->help);
        reply.append(line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1);
    }
    gpio_admin_reply(request->reply_fd, reply.data(), reply.size());
    delete request;
}
