// Watches the kernel's IPv4 routing table (routing netlink) and tells its observers,
// at most once a second, when a unicast route is added or removed: a new route may
// mean a new way to the tracking server, so the connection starts over.
#pragma once

#include <message.h>

#include <cstddef>
#include <sys/time.h>

class routewatch : public subject {
public:
    // The process-wide watcher, created on first use; throws "socket" or
    // "bind to netlink socket" when the kernel refuses.
    static routewatch &instance();

    // One netlink datagram as read from the socket (only its first message counts).
    void handle(const char *data, std::size_t size);

    int fd() const { return fd_; }

private:
    routewatch();
    ~routewatch() override;
    static void read_handler(int fd, void *, void *self);

    int fd_ = -1;
    timeval last_{};
};
