// The SMS/AT worker process: per modem an AT socket (one raw command, the modem's answer
// back) and an SMS-send socket (one answer record to send), and the timers that poll the
// modems for received messages. Each operation opens the modem, talks and closes it.
#include "modem/modem.h"

#include "modem/at_modem.h"
#include "modem/modem_types.h"
#include "modem/sms_worker.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char at_lock[] = "/var/lock/modem";
const char sms_lock[] = "/var/lock/sms";
constexpr std::size_t max_command = 500; // bytes of one AT request
constexpr std::size_t send_bytes = 200;  // of a record: phone and the first 156 text bytes
constexpr unsigned request_deadline = 20; // ticks (5 s) for a client to say what it wants
constexpr int max_clients = 8;
constexpr unsigned accept_pause = 4; // ticks without accepting when out of descriptors: 1 s

worker_modem modems[2];

enum class kind { at, send };

struct client {
    worker_modem *modem = nullptr;
    kind what = kind::at;
    int fd = -1;
    std::size_t got = 0;
    char bytes[max_command];
};
client clients[max_clients];

void expire(void *data);

void drop(client &c)
{
    sys_timer_cancel(expire, &c);
    if (sys_fd_registered(c.fd)) // a served request has left the loop already
        sys_remove_fd(c.fd);
    close(c.fd);
    c.fd = -1;
    c.got = 0;
}

void reply(const client &c, const std::string &text)
{
    if (!text.empty())
        send(c.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void serve_at(client &c)
{
    const worker_modem &modem = *c.modem;
    if (at_lock_held(at_lock, modem.slot)) {
        reply(c, "** Error: lock file found\n");
        return;
    }
    const int fd = at_open_modem(modem.ctrl, modem.slot, "for AT cmd", false);
    if (fd < 0) {
        reply(c, "** Error: no modem found\n");
        return;
    }
    std::string answer;
    if (at_write(fd, std::string(c.bytes, c.got)) != 0 || !at_receive(fd, 5000, false, answer)) {
        syslog(LOG_ERR, "Failed to read AT answer: %m\n");
        reply(c, "** Error: could not read answer from modem\n");
    } else {
        reply(c, answer);
    }
    close(fd);
}

void serve_send(client &c)
{
    char record[send_bytes] = {};
    std::memcpy(record, c.bytes, c.got);
    record[offsetof(sms_message, text) - 1] = 0; // the number ends in its field
    record[195] = 0;                             // at most 156 characters of text
    const std::string phone = record + offsetof(sms_message, phone);
    const std::string text = record + offsetof(sms_message, text);
    const worker_modem &modem = *c.modem;
    if (at_lock_held(sms_lock, modem.slot))
        return;
    if (!at_phone_acceptable(phone)) {
        syslog(LOG_WARNING, "Not sending SMS to '%s': not a phone number\n", phone.c_str());
        return;
    }
    // Text mode first: a modem that has not been polled yet is still in PDU mode.
    const int fd = at_open_modem(modem.ctrl, modem.slot, "for SMS send", true);
    if (fd < 0)
        return;
    at_send_sms(fd, phone, text);
    close(fd);
}

void readable(int, void *data)
{
    client &c = *static_cast<client *>(data);
    const std::size_t want = c.what == kind::at ? max_command : send_bytes;
    const ssize_t n = recv(c.fd, c.bytes + c.got, want - c.got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n < 0) {
        syslog(LOG_ERR, c.what == kind::at ? "Failed to recv on AT socket: %m\n" : "Failed to recv on SMS socket: %m\n");
        drop(c);
        return;
    }
    c.got += static_cast<std::size_t>(n);
    // An AT request is whatever the first read brings; a record is read to its 200 bytes.
    if (c.what == kind::send && n > 0 && c.got < want)
        return;
    sys_remove_fd(c.fd);
    sys_timer_cancel(expire, &c);
    if (c.got > 0) {
        if (c.what == kind::at)
            serve_at(c);
        else
            serve_send(c);
    }
    drop(c);
}

void expire(void *data)
{
    client &c = *static_cast<client *>(data);
    sys_timer_cancel(expire, data);
    if (c.fd < 0)
        return;
    if (c.what == kind::send && c.got > 0) {
        sys_remove_fd(c.fd);
        serve_send(c); // a short record: what came is what is sent
    }
    drop(c);
}

void accept_at(int fd, void *modem);
void accept_send(int fd, void *modem);

// Out of descriptors, a waiting connection would keep the socket readable and the loop
// spinning: the socket rests for a while and the connection waits in its backlog.
void resume_at(void *modem)
{
    sys_timer_cancel(resume_at, modem);
    auto *m = static_cast<worker_modem *>(modem);
    if (!sys_fd_registered(m->at_fd) && sys_add_fd(m->at_fd, accept_at, m) != 0)
        exit(1); // a socket nobody accepts on: the daemon starts the worker again
}

void resume_send(void *modem)
{
    sys_timer_cancel(resume_send, modem);
    auto *m = static_cast<worker_modem *>(modem);
    if (!sys_fd_registered(m->send_fd) && sys_add_fd(m->send_fd, accept_send, m) != 0)
        exit(1);
}

void accept_client(int fd, worker_modem *modem, kind what)
{
    const int connection = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EINTR)
            return;
        syslog(LOG_ERR, what == kind::at ? "Failed to accept on AT socket: %m\n"
                                         : "Failed to accept on SMS socket: %m\n");
        if ((err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) &&
            sys_timer_create(accept_pause, 0, what == kind::at ? resume_at : resume_send, modem))
            sys_remove_fd(fd);
        return;
    }
    for (client &c : clients) {
        if (c.fd >= 0)
            continue;
        c.modem = modem;
        c.what = what;
        c.fd = connection;
        c.got = 0;
        if (sys_add_fd(connection, readable, &c) != 0 || !sys_timer_create(request_deadline, 0, expire, &c))
            drop(c);
        return;
    }
    syslog(LOG_WARNING, "Too many clients of the worker, dropping one\n");
    close(connection);
}

void accept_at(int fd, void *modem) { accept_client(fd, static_cast<worker_modem *>(modem), kind::at); }
void accept_send(int fd, void *modem) { accept_client(fd, static_cast<worker_modem *>(modem), kind::send); }

int listen_on(const char *format, int number, sys_fd_callback accept, worker_modem *modem)
{
    char path[sizeof(sockaddr_un::sun_path)];
    std::snprintf(path, sizeof path, format, number);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        syslog(LOG_ERR, "Failed to create socket %d: %m\n", number);
        exit(1);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        syslog(LOG_ERR, "Failed to bind socket %d: %m\n", number);
        exit(1);
    }
    if (listen(fd, 5) < 0) {
        syslog(LOG_ERR, "Failed to listen on socket %d: %m\n", number);
        exit(1);
    }
    if (const int rc = sys_add_fd(fd, accept, modem); rc != 0) {
        syslog(LOG_ERR, "Failed to watch socket %d: %s\n", number, std::strerror(-rc));
        exit(1); // a socket nobody accepts on: the daemon starts the worker again
    }
    return fd;
}

} // namespace

void gpio_sms_worker(void *data)
{
    const sentrad_context *ctx = static_cast<sentrad_context *>(data);
    // Nothing of the daemon's stays open here (clients, receiver, sockets): a peer that the
    // daemon hangs up on must see the hang-up. Standard input, output and error stay.
    closelog();
    close_range(3, ~0U, 0);
    static char identity[25];
    std::snprintf(identity, sizeof identity, "%s (child)", sentrad_program_name.c_str());
    openlog(identity, LOG_PID, LOG_DAEMON);
    sys_set_log_identity(identity, LOG_DAEMON);
    // Its signal handlers first: the "started" line tells the world it may signal the worker.
    sys_init_signals();
    syslog(LOG_INFO, "%s started\n", identity);
    sys_init_fds();
    if (sys_init_timers() != 0)
        exit(1);

    for (int m = 0; m < 2; ++m) {
        modems[m].number = m;
        modems[m].ctrl = ctx->modems[m].ctrl;
        modems[m].slot = ctx->modems[m].slot;
        modems[m].at_fd = listen_on("/var/run/gpio_at%d.sock", m, accept_at, &modems[m]);
        modems[m].send_fd = listen_on("/var/run/gpio_send%d.sock", m, accept_send, &modems[m]);
    }
    if (ctx->sms.start) {
        const unsigned interval = static_cast<unsigned>(ctx->sms.interval > 0 ? ctx->sms.interval : 0);
        sys_timer_create(interval / 2 * 4, interval * 4, sms_poll, &modems[0]);
        sys_timer_create(interval * 4, interval * 4, sms_poll, &modems[1]);
    } else {
        syslog(LOG_INFO, "Checking for SMS disabled in config\n");
    }
    sys_run();
}
