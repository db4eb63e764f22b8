// The daemon's AT client: one non-blocking exchange per command with the SMS/AT worker.
#include "modem/at_client.h"

#include "runtime/loop.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>

namespace {

const char *const default_format = "/var/run/gpio_at%d.sock";
// Only at_client_set_socket_format changes this path format.
std::string socket_format = default_format;

// One open request holds its socket, the caller's callback and data, the answer so far and how
// many reads built it.
struct exchange {
    int fd = -1;
    at_client_callback callback = nullptr;
    void *data = nullptr;
    std::string answer;
    int reads = 0;
};
// A list keeps each exchange at a fixed address, which the loop's fd watch and the deadline timer
// keep as their data pointer.
std::list<exchange> exchanges; // at most AT_CLIENT_MAX_PENDING

void expire(void *ex);

void release(exchange &ex)
{
    // With fd set to -1 afterwards, a second release on the same record closes nothing again.
    sys_timer_cancel(expire, &ex);
    if (ex.fd >= 0) {
        if (sys_fd_registered(ex.fd))
            sys_remove_fd(ex.fd);
        close(ex.fd);
        ex.fd = -1;
    }
}

// Callback, data and answer are copied out before the erase, because erasing destroys the record
// ex refers to.
void finish(exchange &ex, bool answered)
{
    release(ex);
    const at_client_callback callback = ex.callback;
    void *const data = ex.data;
    const std::string answer = std::move(ex.answer);
    for (auto it = exchanges.begin(); it != exchanges.end(); ++it)
        if (&*it == &ex) {
            exchanges.erase(it);
            break;
        }
    // The slot is free again: the callback may start the next exchange.
    callback(data, answered, answer);
}

void expire(void *ex) { finish(*static_cast<exchange *>(ex), false); }

void readable(int, void *data)
{
    exchange &ex = *static_cast<exchange *>(data);
    char buffer[AT_CLIENT_MAX_ANSWER];
    // Reads no more than keeps the answer within AT_CLIENT_MAX_ANSWER. Room is never zero, because
    // reaching the bound finishes the exchange.
    const std::size_t room = AT_CLIENT_MAX_ANSWER - ex.answer.size();
    const ssize_t n = recv(ex.fd, buffer, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return; // an interrupted read is repeated on the next pass
    // Zero bytes means the worker closed the connection, so the answer is complete; any other
    // error ends the exchange unanswered.
    if (n <= 0) {
        finish(ex, n == 0);
        return;
    }
    ex.answer.append(buffer, static_cast<std::size_t>(n));
    // For example, 20 reads of 5 bytes end the exchange at 100 bytes, while a single read bringing
    // 199 bytes ends it at once.
    if (++ex.reads >= AT_CLIENT_MAX_READS || ex.answer.size() >= AT_CLIENT_MAX_ANSWER)
        finish(ex, true); // as much as an answer may be
}

// Printable bytes are allowed, plus one carriage return as the very last byte; an empty command is
// refused. "at\r" passes and "at\rx" does not.
bool sendable(const std::string &command)
{
    for (std::size_t i = 0; i < command.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(command[i]);
        if (c == '\r' && i + 1 == command.size())
            continue;
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return !command.empty();
}

// Opens and sends; false (logged) when the exchange cannot go on.
bool start(exchange &ex, int slot, const std::string &command, unsigned deadline_ticks)
{
    if (!sendable(command)) {
        syslog(LOG_ERR, "Refusing AT command with control characters for PPPD AT\n");
        return false;
    }
    ex.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ex.fd < 0) {
        syslog(LOG_ERR, "Failed to create socket for PPPD AT\n");
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path that is longer than sun_path.
    std::snprintf(address.sun_path, sizeof address.sun_path, socket_format.c_str(), slot);
    if (connect(ex.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        syslog(LOG_ERR, "Failed to connect to socket for PPPD AT\n");
        return false;
    }
    // The worker takes what its first read brings as the whole request: one send.
    const std::size_t length = std::min<std::size_t>(command.size(), AT_CLIENT_MAX_COMMAND);
    // MSG_NOSIGNAL stops a worker that has already closed from raising SIGPIPE. A short send
    // counts as failure, since only one send is made.
    const ssize_t sent = send(ex.fd, command.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(length)) {
        syslog(LOG_ERR, "Failed to send on socket for PPPD AT: %m\n");
        return false;
    }
    if (sys_add_fd(ex.fd, readable, &ex) != 0) {
        syslog(LOG_ERR, "Failed to watch socket for PPPD AT\n");
        return false;
    }
    // The deadline timer fires once after deadline_ticks; if it cannot be created, start reports
    // failure.
    return sys_timer_create(deadline_ticks, 0, expire, &ex) != nullptr;
}

} // namespace

int at_client_request(int slot, const std::string &command, unsigned deadline_ticks, at_client_callback callback,
                      void *data)
{
    if (exchanges.size() >= AT_CLIENT_MAX_PENDING) {
        syslog(LOG_WARNING, "Too many AT exchanges open, not sending another\n");
        return SYS_ERR_NOMEM;
    }
    exchanges.emplace_back();
    exchange &ex = exchanges.back();
    ex.callback = callback;
    ex.data = data;
    if (!start(ex, slot, command, deadline_ticks)) {
        // The caller hears of it from the loop, as of any other answer.
        release(ex);
        // With zero ticks the timer fires on the loop's next pass, and expire then finishes ex
        // with answered false. If even this timer fails, the record is removed and no callback
        // comes.
        if (!sys_timer_create(0, 0, expire, &ex)) {
            exchanges.pop_back();
            return SYS_ERR_NOMEM;
        }
    }
    return 0;
}

void at_client_cancel(void *data)
{
    for (auto it = exchanges.begin(); it != exchanges.end();) {
        if (it->data == data) {
            release(*it);
            // release also cancels the deadline timer, so expire cannot run later on an erased
            // record.
            it = exchanges.erase(it);
        } else {
            ++it;
        }
    }
}

bool at_client_busy(void *data)
{
    for (const exchange &ex : exchanges)
        if (ex.data == data)
            return true;
    return false;
}

int at_client_pending(void) { return static_cast<int>(exchanges.size()); }

void at_client_set_socket_format(const char *format) { socket_format = format ? format : default_format; }
