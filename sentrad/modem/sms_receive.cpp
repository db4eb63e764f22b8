// The SMS receive socket: the worker connects once per received message and writes one
// 244-byte record. Records are collected as they arrive, never by waiting in the loop;
// a connection that has not brought a whole record within 1 s is dropped.
#include "modem/modem.h"

#include "modem/modem_types.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char recv_path[] = "/var/run/gpio_recv.sock";
constexpr unsigned record_deadline = 4; // ticks: 1 s
constexpr unsigned reopen_delay = 4;    // ticks after a worker restart: 1 s
constexpr int max_connections = 8;      // the worker sends one record at a time
constexpr unsigned accept_pause = 4;    // ticks without accepting when out of descriptors: 1 s

struct connection {
    sms_settings *sms = nullptr;
    int fd = -1;
    std::size_t got = 0;
    unsigned char bytes[sizeof(sms_message)];
};
connection connections[max_connections];

void expire(void *data);

void drop(connection &c)
{
    sys_timer_cancel(expire, &c);
    sys_remove_fd(c.fd);
    close(c.fd);
    c.fd = -1;
    c.got = 0;
}

// The peer has said all it will say (whole record, end of file or deadline).
void finish(connection &c)
{
    sms_settings *sms = c.sms;
    const std::size_t got = c.got;
    sms_message record;
    std::memcpy(&record, c.bytes, sizeof record);
    drop(c); // closing tells the worker that its record was taken (or not)
    if (got == 0)
        return;
    if (got < sizeof record) {
        syslog(LOG_WARNING, "Incomplete SMS record (%zu bytes) dropped\n", got);
        return;
    }
    gpio_sms_enqueue(sms, record);
}

void expire(void *data)
{
    connection &c = *static_cast<connection *>(data);
    sys_timer_cancel(expire, data);
    if (c.fd >= 0)
        finish(c);
}

void readable(int, void *data)
{
    connection &c = *static_cast<connection *>(data);
    const ssize_t n = recv(c.fd, c.bytes + c.got, sizeof c.bytes - c.got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n > 0)
        c.got += static_cast<std::size_t>(n);
    if (n <= 0 || c.got == sizeof c.bytes)
        finish(c);
}

void accept_one(int fd, void *data);

// Out of descriptors, the waiting connection would keep the socket readable and the loop
// spinning: the socket rests for a while, the connection stays in its backlog and its
// record is taken once descriptors are free again.
void *resting = nullptr; // the settings of the socket while it rests

void resume_accepting(void *data)
{
    sys_timer_cancel(resume_accepting, data);
    resting = nullptr;
    if (sentrad_sms_fd >= 0 && !sys_fd_registered(sentrad_sms_fd) &&
        sys_add_fd(sentrad_sms_fd, accept_one, data) != 0)
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_sms_socket_accept");
}

// gpio_sms_socket_accept
void accept_one(int fd, void *data)
{
    const int client = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
        const int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
            syslog(LOG_ERR, "Failed to accept SMS on socket\n");
        if ((err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) &&
            sys_timer_create(accept_pause, 0, resume_accepting, data)) {
            sys_remove_fd(fd);
            resting = data;
        }
        return;
    }
    for (connection &c : connections) {
        if (c.fd >= 0)
            continue;
        c.sms = static_cast<sms_settings *>(data);
        c.fd = client;
        c.got = 0;
        if (sys_add_fd(client, readable, &c) != 0 || !sys_timer_create(record_deadline, 0, expire, &c)) {
            syslog(LOG_ERR, "Out of memory: %s\n", "gpio_sms_socket_accept");
            drop(c);
        }
        return;
    }
    syslog(LOG_WARNING, "Too many SMS connections, dropping one\n");
    close(client);
}

void reopen(void *data)
{
    gpio_sms_socket_open(static_cast<sms_settings *>(data));
}

} // namespace

void gpio_sms_socket_open(sms_settings *sms)
{
    sys_timer_cancel(reopen, sms);
    gpio_sms_socket_close();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        syslog(LOG_ERR, "Failed to open socket for SMS\n");
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, recv_path);
    unlink(recv_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        syslog(LOG_ERR, "Failed to bind SMS socket to '%s'\n", recv_path);
        close(fd);
        return;
    }
    if (listen(fd, 5) < 0) {
        syslog(LOG_ERR, "Failed to listen on SMS socket\n");
        close(fd);
        return;
    }
    if (sys_add_fd(fd, accept_one, sms) != 0) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_sms_socket_open");
        close(fd);
        return;
    }
    sentrad_sms_fd = fd;
}

void gpio_sms_socket_close(void)
{
    if (sentrad_sms_fd >= 0) {
        if (resting) {
            sys_timer_cancel(resume_accepting, resting);
            resting = nullptr;
        }
        if (sys_fd_registered(sentrad_sms_fd))
            sys_remove_fd(sentrad_sms_fd);
        close(sentrad_sms_fd);
    }
    sentrad_sms_fd = -1;
    for (connection &c : connections)
        if (c.fd >= 0)
            drop(c);
}

void gpio_sms_socket_reopen_later(sms_settings *sms)
{
    sys_timer_cancel(reopen, sms);
    if (!sys_timer_create(reopen_delay, 0, reopen, sms))
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_sms_socket_reopen_later");
}
