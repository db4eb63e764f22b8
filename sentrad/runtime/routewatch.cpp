/*
 * Watches the kernel's IPv4 routing-table notifications and turns each accepted unicast route
 * change into a scheduled configuration re-read that does not restart the modems.
 * gpio_routewatch_open binds a netlink socket and registers on_readable with the system loop. That
 * callback receives one datagram and passes it to gpio_routewatch_handle, which filters it and
 * limits it to one change per wall-clock second. gpio_routewatch_close undoes the registration
 * through the file-scope descriptor, which open and close share.
 */
#include "runtime/routewatch.h"

#include "runtime/reload.h"
#include "runtime/loop.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

// Compared only for equality, so a clock stepped back to any other second counts as a new change.
long gpio_routewatch_last_change = 0;

namespace {

int watch_fd = -1;

void on_readable(int fd, void *data)
{
    // Only the netlink header and the rtmsg behind it are read, so a longer datagram is cut to 120
    // bytes.
    unsigned char buffer[120];
    const ssize_t length = recv(fd, buffer, sizeof buffer, 0);
    // An error or an empty read is dropped; the loop calls again when the socket is next readable.
    if (length <= 0)
        return;
    timeval now{};
    gettimeofday(&now, nullptr);
    gpio_routewatch_handle(static_cast<sentrad_context *>(data), buffer, static_cast<std::size_t>(length), now.tv_sec);
}

} // namespace

bool gpio_routewatch_handle(sentrad_context *ctx, const void *data, std::size_t length, long now)
{
    // Only the first message of the datagram counts.
    nlmsghdr header;
    rtmsg route;
    // NLMSG_LENGTH(sizeof rtmsg) is the 16-byte aligned header plus the 12-byte rtmsg, so anything
    // under 28 bytes is rejected.
    if (length < NLMSG_LENGTH(sizeof route))
        return false;
    // Copied out because the receive buffer has no alignment guarantee for these structs.
    std::memcpy(&header, data, sizeof header);
    std::memcpy(&route, static_cast<const unsigned char *>(data) + NLMSG_HDRLEN, sizeof route);
    if (header.nlmsg_type != RTM_NEWROUTE && header.nlmsg_type != RTM_DELROUTE)
        return false;
    if (route.rtm_type != RTN_UNICAST)
        return false;
    // At most one change a second. A clock stepped back (set from GPS) starts the count
    // anew: waiting for it to catch up would leave the targets on a dead route for hours.
    if (now == gpio_routewatch_last_change)
        return false;
    // Example: changes at second 100 and again at 100 give one re-read; 101 gives another; a clock
    // set back to 50 also gives one.
    gpio_routewatch_last_change = now;
    syslog(LOG_INFO, "Routing table changed, restarting GPS targets\n");
    // Deferred to the loop's next tick rather than read inside this callback.
    gpio_schedule_config_reread(ctx, 0);
    return true;
}

int gpio_routewatch_open(sentrad_context *ctx)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        syslog(LOG_ERR, "Failed to open netlink socket: %m\n");
        return -1;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_ROUTE; // 0x40
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        syslog(LOG_ERR, "Failed to bind to netlink socket: %m\n");
        close(fd);
        return -1;
    }
    // sys_add_fd reports a negative errno, hence the negation.
    if (const int rc = sys_add_fd(fd, on_readable, ctx); rc != 0) {
        syslog(LOG_ERR, "Failed to watch netlink socket: %s\n", strerror(-rc));
        close(fd);
        return -1;
    }
    // Stored only after every step succeeded, so close does nothing after a failed open.
    watch_fd = fd;
    return 0;
}

void gpio_routewatch_close(void)
{
    if (watch_fd < 0)
        return;
    sys_remove_fd(watch_fd);
    close(watch_fd);
    watch_fd = -1;
}
