/*
 * Opens a routing-netlink socket subscribed to IPv4 route changes and registers it with the event
 * loop. Each readable datagram becomes a routemsg for the observers. Only the first netlink header
 * of a datagram is inspected, and only unicast add or delete events pass.
 */
#include "routewatch.h"

#include "clock.h"
#include "routemsg.h"

#include <usl_daemon.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

routewatch &routewatch::instance()
{
    static routewatch watcher;
    return watcher;
}

routewatch::routewatch()
{
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0)
        throw std::runtime_error("socket");
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_pid = 0;
    // Subscribing to the IPv4 route multicast group delivers route events without polling the
    // table.
    a.nl_groups = RTMGRP_IPV4_ROUTE;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
        throw std::runtime_error("bind to netlink socket");
    }
    usl_daemon::instance().add_fd(fd_, &routewatch::read_handler, nullptr, this);
}

routewatch::~routewatch()
{
    if (fd_ >= 0) {
        usl_daemon::instance().remove_fd(fd_);
        close(fd_);
    }
}

void routewatch::read_handler(int, void *, void *self)
{
    routewatch &w = *static_cast<routewatch *>(self);
    char buf[200];
    // A non-blocking read of up to 200 bytes; handle needs only the first header and the route
    // message after it.
    const ssize_t n = recv(w.fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0)
        return;
    w.handle(buf, static_cast<std::size_t>(n));
}

void routewatch::handle(const char *data, std::size_t size)
{
    nlmsghdr h;
    if (size < sizeof h)
        return;
    std::memcpy(&h, data, sizeof h);
    if (h.nlmsg_type != RTM_NEWROUTE && h.nlmsg_type != RTM_DELROUTE)
        return;
    rtmsg r;
    // NLMSG_LENGTH adds the aligned header size, so the rtmsg must fit after the header.
    if (size < NLMSG_LENGTH(sizeof r))
        return;
    std::memcpy(&r, data + NLMSG_LENGTH(0), sizeof r);
    if (r.rtm_type != RTN_UNICAST)
        return;
    const timeval now = quarn_now();
    // At most one notification per second; a clock stepped back starts the count anew
    // instead of hiding every route change until it has caught up.
    if (now.tv_sec == last_.tv_sec)
        return;
    last_ = now;
    routemsg m;
    m.set_data(h.nlmsg_type == RTM_NEWROUTE ? "ROUTE ADDED" : "ROUTE REMOVED");
    notify(m);
}
