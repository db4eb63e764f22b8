// The listening socket, its connections and the command reader.
//
// A connection is read once per readable event, at most 120 bytes; that read is the
// command line (a longer write arrives as several). Accepted connections are
// non-blocking and close-on-exec: a local client that stops reading its replies can
// then only lose them, never stall the daemon (and with it the watchdog feed), and the
// children the daemon starts do not hold clients' connections open.
#include "admin/admin.h"

#include "admin/admin_commands.h"
#include "admin/admin_line.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr unsigned retry_ticks = 40; // 10 s after running out of descriptors
const char default_path[] = "/var/spool/gpio_admin.sock";

std::string socket_path = default_path; // what the retry timer re-creates
std::vector<int> connections; // open, including those waiting for their close

void *fd_data(int fd) { return reinterpret_cast<void *>(static_cast<std::intptr_t>(fd)); }

void forget(int fd)
{
    connections.erase(std::remove(connections.begin(), connections.end(), fd), connections.end());
}

void close_later(void *data)
{
    sys_timer_cancel(close_later, data);
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(data));
    close(fd);
    forget(fd);
}

// End of stream. Commands read from this connection may still wait for their tick and
// will write their replies to its descriptor number: the close waits behind them (timers
// of the same tick run in creation order), so that number cannot meanwhile be reused by
// some other descriptor (a GPS output, the receiver) and get the reply instead.
void drop_connection(int fd)
{
    sys_remove_fd(fd);
    if (!sys_timer_create(0, 0, close_later, fd_data(fd))) {
        close(fd);
        forget(fd);
    }
}

void run_line(sentrad_context *ctx, int fd, std::string_view text)
{
    admin_line line = gpio_adminsock_split(text);
    if (line.word.empty())
        return;
    if (gpio_adminsock_find_cmd(ctx, fd, line.word, std::move(line.argument)) != 0)
        syslog(LOG_ERR, "Unknown command on admin sock: %s\n", line.word.c_str());
}

void reader(int fd, void *data)
{
    char buf[ADMIN_READ_MAX];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            syslog(LOG_ERR, "Failed to read from admin sock: %m\n");
        return;
    }
    if (n == 0) {
        drop_connection(fd);
        return;
    }
    auto *ctx = static_cast<sentrad_context *>(data);
    for (std::string_view text : gpio_adminsock_lines(std::string_view(buf, n)))
        run_line(ctx, fd, text);
}

void recreate(void *data)
{
    auto *ctx = static_cast<sentrad_context *>(data);
    const int fd = gpio_adminsock_open(ctx, socket_path.c_str());
    sys_timer *self = sys_timer_find(recreate, data);
    if (fd < 0)
        sys_timer_restart(self);
    else
        sys_timer_delete(self);
}

void acceptor(int fd, void *data)
{
    auto *ctx = static_cast<sentrad_context *>(data);
    const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn >= 0) {
        try {
            connections.push_back(conn);
        } catch (const std::bad_alloc &) {
            close(conn);
            syslog(LOG_ERR, "Out of memory: %s\n", "gpio_adminsock_accept");
            return;
        }
        if (sys_add_fd(conn, reader, ctx) != 0) {
            close(conn);
            forget(conn);
        }
        return;
    }
    const int err = errno;
    syslog(LOG_ERR, "Failed to accept on admin sock: %m\n");
    if (err != EMFILE && err != ENFILE)
        return;
    // Out of descriptors: the pending connection would keep the socket readable and the
    // loop busy; close it and listen again later.
    syslog(LOG_ERR, "Closing admin sock\n");
    sys_remove_fd(fd);
    close(fd);
    ctx->admin_fd = -1;
    if (!sys_timer_find(recreate, ctx))
        sys_timer_create(retry_ticks, 0, recreate, ctx);
}

} // namespace

int gpio_adminsock_open(sentrad_context *ctx, const char *path)
{
    if (ctx->admin_fd > 0)
        return ctx->admin_fd;
    socket_path = path;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        syslog(LOG_ERR, "Creating admin socket failed: %m\n");
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    unlink(address.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        close(fd);
        syslog(LOG_ERR, "Binding admin sock failed: %m\n");
        return -1;
    }
    if (listen(fd, 5) < 0) {
        syslog(LOG_ERR, "Failed to listen on admin sock: %m\n");
        close(fd);
        return -1;
    }
    if (sys_add_fd(fd, acceptor, ctx) != 0) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_adminsock_create");
        close(fd);
        return -1;
    }
    ctx->admin_fd = fd;
    return fd;
}

int gpio_adminsock_create(sentrad_context *ctx)
{
    return gpio_adminsock_open(ctx, default_path) < 0 ? -1 : 0;
}

void gpio_adminsock_close(sentrad_context *ctx)
{
    sys_timer_cancel(recreate, ctx);
    for (int fd : connections) {
        sys_timer_cancel(close_later, fd_data(fd));
        sys_remove_fd(fd);
        close(fd);
    }
    connections.clear();
    if (ctx->admin_fd > 0) {
        sys_remove_fd(ctx->admin_fd);
        close(ctx->admin_fd);
    }
    ctx->admin_fd = -1;
}
