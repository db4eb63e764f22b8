// The TCP target connection state machine.
#include "gps/tcp_target.h"

#include "gps/gps_types.h"
#include "gps/output_reader.h"
#include "gps/targets.h"
#include "runtime/loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// True once tcp_retry whole seconds have passed since last_failure. For example, with tcp_retry 5
// and a failure at 100, a call at 104 still waits and one at 105 goes ahead.
bool retry_due(const gps_target *target)
{
    // A clock stepped back since the failure (set from GPS) must not hold the retry off
    // until it has caught up again.
    const int elapsed = gpio_gps_now() - target->last_failure;
    return elapsed >= target->parent->tcp_retry || elapsed < 0;
}

// Stamps only the time that retry_due measures from; the caller picks the state, so a refused
// connect stays in GPS_TCP_NONBLOCKING and retries on the same socket.
void fail(gps_target *target)
{
    target->last_failure = gpio_gps_now();
}

// Writes the whole buffer once; true when the connection still stands.
bool send_once(int fd, const char *data, int length)
{
    // MSG_NOSIGNAL makes a vanished peer return EPIPE instead of raising SIGPIPE in the daemon.
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    // A partial write or a full buffer (EAGAIN) keeps the connection, and the rest of the message
    // is dropped; any other error ends it.
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}

} // namespace

bool gpio_gps_tcp_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        syslog(LOG_ERR, "Setting TCP sock to nonblocking failed: %m\n");
        return false;
    }
    return true;
}

void gpio_gps_tcp_close(gps_target *target)
{
    if (target->fd > 0) {
        if (sys_fd_registered(target->fd)) // registered once connected
            sys_remove_fd(target->fd);
        close(target->fd);
    }
    // Cleared so that the next connection sends tcp_init_str again.
    target->flags &= ~GPS_TARGET_INIT_SENT;
    target->fd = 0;
    fail(target);
    target->state = GPS_TCP_CLOSED;
}

void gpio_gps_tcp_send(gps_target *target, const char *data, int length)
{
    switch (target->state) {
    case GPS_TCP_CLOSED: {
        if (!retry_due(target))
            return;
        const int fd = gpio_gps_target_socket(target);
        if (fd < 0) {
            // The state stays CLOSED, so the next message after tcp_retry seconds creates a new
            // socket.
            target->fd = 0;
            fail(target);
            return;
        }
        target->fd = fd;
        target->state = GPS_TCP_CREATED;
    }
        [[fallthrough]];
    case GPS_TCP_CREATED:
        target->flags &= ~GPS_TARGET_INIT_SENT;
        // On failure the state stays CREATED, and the next message repeats the fcntl.
        if (!gpio_gps_tcp_nonblocking(target->fd))
            return;
        target->state = GPS_TCP_NONBLOCKING;
        [[fallthrough]];
    case GPS_TCP_NONBLOCKING:
        // Reached directly after an earlier refused connect, which must wait tcp_retry seconds.
        if (!retry_due(target))
            return;
        if (connect(target->fd, reinterpret_cast<const sockaddr *>(&target->remote), sizeof target->remote) < 0) {
            // EINPROGRESS is the normal answer of a non-blocking connect; its completion is tested
            // by poll on this and later messages.
            if (errno != EINPROGRESS) {
                fail(target);
                return;
            }
        }
        target->state = GPS_TCP_CONNECTING;
        [[fallthrough]];
    case GPS_TCP_CONNECTING: {
        // poll rather than select: the same zero-time-out test for any descriptor number.
        pollfd p{target->fd, POLLOUT, 0};
        const int ready = poll(&p, 1, 0);
        if (ready < 0) {
            if (errno != EINTR)
                syslog(LOG_ERR, "Select on sock failed: %m\n");
            return;
        }
        // Not yet writable: each message returns here and is dropped until the connect completes.
        if (ready == 0)
            return;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(target->fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0)
            error = errno;
        // A writable socket with SO_ERROR set means the connect failed, so it is closed and
        // retried from a new socket.
        if (error != 0) {
            close(target->fd);
            target->fd = 0;
            fail(target);
            target->state = GPS_TCP_CLOSED;
            return;
        }
        // Registering lets gpio_gps_output_reader read from the peer; gpio_gps_tcp_close
        // unregisters it.
        if (const int rc = sys_add_fd(target->fd, gpio_gps_output_reader, target); rc != 0) {
            syslog(LOG_ERR, "Failed to watch tcp target sock: %s\n", strerror(-rc));
            close(target->fd);
            target->fd = 0;
            fail(target);
            target->state = GPS_TCP_CLOSED;
            return;
        }
        target->state = GPS_TCP_CONNECTED;
    }
        [[fallthrough]];
    case GPS_TCP_CONNECTED: {
        const auto &init = target->parent->tcp_init_str;
        if (!(target->flags & GPS_TARGET_INIT_SENT) && init) {
            target->flags |= GPS_TARGET_INIT_SENT;
            // The result is ignored; a broken connection shows up on the message send right after.
            send_once(target->fd, init->data(), static_cast<int>(init->size()));
        }
        if (send_once(target->fd, data, length))
            return;
        target->state = GPS_TCP_CLOSING;
    }
        [[fallthrough]];
    case GPS_TCP_CLOSING:
        // Stamps the failure, so the reconnect waits tcp_retry seconds.
        gpio_gps_tcp_close(target);
        return;
    default:
        return;
    }
}
