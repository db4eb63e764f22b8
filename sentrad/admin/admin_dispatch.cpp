// Finding a command and scheduling its handler on the next tick, so that a command never
// runs inside the reader that received it and commands run in the order they were read.
#include "admin/admin_commands.h"

#include "admin/admin_request.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

const admin_command *gpio_adminsock_lookup(const std::string &name)
{
    for (const admin_command *entry = gpio_admin_commands; entry->name; ++entry)
        if (name == entry->name)
            return entry;
    return nullptr;
}

int gpio_adminsock_find_cmd(sentrad_context *ctx, int reply_fd, const std::string &name,
                            std::optional<std::string> argument, std::shared_ptr<void> hold)
{
    const admin_command *entry = gpio_adminsock_lookup(name);
    if (!entry)
        return -1;
    if (!entry->handler)
        return 0; // listed for interactive clients only, or not yet implemented
    admin_request *request = nullptr;
    try {
        request = new admin_request{ctx, name, std::move(argument), reply_fd, std::move(hold)};
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_adminsock_find_cmd");
        return 0;
    }
    if (!sys_timer_create(0, 0, entry->handler, request)) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_adminsock_find_cmd");
        delete request;
    }
    return 0;
}

void gpio_admin_reply(int fd, const char *data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}
