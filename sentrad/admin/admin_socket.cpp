// The listening socket, its connections and the command reader.
//
// A connection is read once per readable event, at most 120 bytes; that read is the
// command line (a longer write arrives as several). Accepted connections are
// non-blocking and close-on-exec: a local client that stops reading its replies can
// then only lose them, never stall the daemon (and with it the watchdog feed), and the
// children the daemon starts do not hold clients' connections open.
//
// Every command dispatched from a connection holds a reference to it. When the client
// ends its side, the connection leaves the loop and is closed with its last reference:
// at once, or right after the last reply still due has been written. Until then its
// descriptor number cannot pass to some other descriptor (a GPS output, the receiver)
// that would get the reply instead. A connection with many commands waiting for their
// tick is not read until their replies are out: a client pouring out commands waits in
// its own socket buffer instead of filling the daemon's memory.
#include "admin/admin.h"

#include "admin/admin_commands.h"
#include "admin/admin_line.h"
#include "runtime/context.h"
#include "runtime/loop.h"
#include "strtools.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr unsigned retry_ticks = 40; // 10 s after running out of descriptors
// Unknown command words are logged once per read burst, the first one with the count of
// the others; a client that never pauses gets one line per this many.
constexpr unsigned unknown_per_line = 1000;
constexpr unsigned pending_max = 64; // commands of one connection waiting for their reply
const char default_path[] = "/var/spool/gpio_admin.sock";

std::string socket_path = default_path; // what the retry timer re-creates

struct connection;
std::vector<connection *> open_connections; // every connection whose descriptor is open

struct connection : std::enable_shared_from_this<connection> {
    sentrad_context *ctx;
    int fd;
    bool closed = false;       // already closed by gpio_adminsock_close
    std::string unknown;       // first unknown command word of the current read burst
    unsigned unknown_more = 0; // unknown words after it in the same burst
    unsigned pending = 0;      // dispatched commands whose request still lives
    bool paused = false;       // taken from the loop until those replies are out

    connection(sentrad_context *c, int f) : ctx(c), fd(f) { open_connections.push_back(this); }
    ~connection()
    {
        open_connections.erase(std::find(open_connections.begin(), open_connections.end(), this));
        if (!closed)
            close(fd);
    }
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
};

std::vector<std::shared_ptr<connection>> readers; // registered with the loop

void report_unknown(connection *conn)
{
    if (conn->unknown.empty())
        return;
    if (conn->unknown_more == 0)
        syslog(LOG_ERR, "Unknown command on admin sock: %s\n", conn->unknown.c_str());
    else
        syslog(LOG_ERR, "Unknown command on admin sock: %s ... and %u more\n", conn->unknown.c_str(),
               conn->unknown_more);
    conn->unknown.clear();
    conn->unknown_more = 0;
}

// The client has ended its side: the descriptor closes with the last reference.
void end_connection(connection *conn)
{
    report_unknown(conn);
    if (!conn->paused)
        sys_remove_fd(conn->fd);
    readers.erase(std::find_if(readers.begin(), readers.end(),
                               [conn](const std::shared_ptr<connection> &c) { return c.get() == conn; }));
}

void reader(int fd, void *data);

// Deleter of a request's hold: runs when the request is deleted, its reply written.
struct reply_out {
    std::shared_ptr<connection> conn;
    void operator()(void *) const
    {
        if (--conn->pending > 0 || !conn->paused || conn->closed)
            return;
        conn->paused = false;
        if (const int rc = sys_add_fd(conn->fd, reader, conn.get()); rc != 0) {
            syslog(LOG_ERR, "Cannot serve admin connection: %s\n", std::strerror(-rc));
            conn->paused = true; // not registered: nothing to remove
            end_connection(conn.get());
        }
    }
};

void run_line(connection *conn, std::string_view text)
{
    admin_line line = gpio_adminsock_split(text);
    if (line.word.empty())
        return;
    std::shared_ptr<void> hold;
    ++conn->pending; // a hold that cannot be made runs its deleter at once
    try {
        hold = std::shared_ptr<void>(nullptr, reply_out{conn->shared_from_this()});
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_adminsock_find_cmd");
        return;
    }
    if (gpio_adminsock_find_cmd(conn->ctx, conn->fd, line.word, std::move(line.argument), std::move(hold)) == 0)
        return;
    if (conn->unknown.empty()) // a client's CR or ESC must not forge log lines
        conn->unknown = nocontrols(line.word);
    else if (++conn->unknown_more + 1 >= unknown_per_line)
        report_unknown(conn);
}

bool more_to_read(int fd)
{
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
}

void reader(int fd, void *data)
{
    auto *conn = static_cast<connection *>(data);
    char buf[ADMIN_READ_MAX];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        syslog(LOG_ERR, "Failed to read from admin sock: %m\n");
    if (n == 0) {
        end_connection(conn);
        return;
    }
    if (n > 0)
        for (std::string_view text : gpio_adminsock_lines(std::string_view(buf, n)))
            run_line(conn, text);
    if (conn->pending >= pending_max) {
        report_unknown(conn);
        sys_remove_fd(fd);
        conn->paused = true; // read again once the replies are out
        return;
    }
    if (!more_to_read(fd))
        report_unknown(conn); // the burst is over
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
    const int conn_fd = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn_fd >= 0) {
        std::shared_ptr<connection> conn;
        try {
            conn = std::make_shared<connection>(ctx, conn_fd);
            readers.push_back(conn);
        } catch (const std::bad_alloc &) {
            if (!conn)
                close(conn_fd); // otherwise closed as conn goes
            syslog(LOG_ERR, "Out of memory: %s\n", "gpio_adminsock_accept");
            return;
        }
        const int rc = sys_add_fd(conn_fd, reader, conn.get());
        if (rc != 0) {
            syslog(LOG_ERR, "Cannot serve admin connection: %s\n", std::strerror(-rc));
            readers.pop_back(); // the last reference: closes it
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
    // Connections that only wait for replies are closed too; the requests that still
    // hold them then close nothing.
    for (connection *conn : open_connections) {
        if (sys_fd_registered(conn->fd))
            sys_remove_fd(conn->fd);
        close(conn->fd);
        conn->closed = true;
    }
    readers.clear();
    if (ctx->admin_fd > 0) {
        sys_remove_fd(ctx->admin_fd);
        close(ctx->admin_fd);
    }
    ctx->admin_fd = -1;
}

void gpio_admin_setup(sentrad_context *ctx)
{
    if (gpio_adminsock_create(ctx) != 0)
        syslog(LOG_INFO, "Admin sock creation %s failed\n", default_path);
}
