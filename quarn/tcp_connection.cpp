/*
 * Keeps one non-blocking TCP link without threads. send() is both the write call and the state
 * machine's step. It is re-entered by a 1-second poll timer while a connect is pending, and by the
 * read path when the peer closes. Route changes arrive through update(), received text leaves
 * through notify(), and failures stamp last_failure_, from which the retry wait counts.
 */
#include "tcp_connection.h"

#include "clock.h"
#include "log.h"
#include "quarnmsg.h"
#include "routewatch.h"

#include <usl_daemon.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {
const char *const names[] = {"CLOSED", "SETUP", "CONNECTING", "CONNECTED", "CLOSING"};

void set_address(sockaddr_in &a, const std::string &host, int port)
{
    a.sin_family = AF_INET;
    // An empty host or a port of zero or less leaves that field zero, so binding such a local
    // address lets the kernel choose.
    if (!host.empty())
        a.sin_addr.s_addr = inet_addr(host.c_str());
    if (port > 0)
        a.sin_port = htons(static_cast<uint16_t>(port));
}
}

const char *tcp_connection::state_name(int state)
{
    return state >= CLOSED && state <= CLOSING ? names[state] : "UNKNOWN";
}

tcp_connection::tcp_connection(const std::string &remote_host, int remote_port, const std::string &local_host,
                               int local_port, int retry)
    : retry_(retry)
{
    set_address(local_, local_host, local_port);
    set_address(remote_, remote_host, remote_port);
    try {
        // Creating the watcher can throw; watched_ records whether detach is needed.
        routewatch::instance().attach(this);
        watched_ = true;
    } catch (const std::exception &e) {
        // Without route notifications the link still works; it just keeps an old route
        // until the peer or a write failure ends it.
        qlog(LOG_ERR, "Route watch unavailable: %s\n", e.what());
    }
}

tcp_connection::~tcp_connection()
{
    if (watched_)
        routewatch::instance().detach(this);
    if (poll_timer_)
        usl_daemon::instance().delete_timer(poll_timer_);
    if (fd_ >= 0) {
        usl_daemon::instance().remove_fd(fd_);
        ::close(fd_);
    }
}

void tcp_connection::set_state_callback(state_callback cb, void *context)
{
    callback_ = cb;
    callback_context_ = context;
}

void tcp_connection::set_state(int state, bool report)
{
    state_ = state;
    if (report && callback_)
        callback_(state_, state_name(state_), callback_context_);
}

bool tcp_connection::queued(const std::string &text) const
{
    return std::find(queue_.begin(), queue_.end(), text) != queue_.end();
}

void tcp_connection::close_socket()
{
    if (fd_ >= 0) {
        usl_daemon::instance().remove_fd(fd_);
        ::close(fd_);
    }
    fd_ = -1;
    last_failure_ = quarn_now();
    state_ = CLOSED;
}

void tcp_connection::send(const std::string &text)
{
    bool sent = false;
    switch (state_) {
    case CLOSED:
        // A clock stepped back since the failure does not hold the retry off for hours.
        if (const long waited = quarn_now().tv_sec - last_failure_.tv_sec; waited >= 0 && waited < retry_)
            break;
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            last_failure_ = quarn_now(); // counts as a failed attempt: wait the retry time
            // The throw skips the queueing at the end, so the text is kept here.
            if (!text.empty() && !queued(text) && queue_.size() < queue_limit)
                queue_.push_back(text);
            throw std::runtime_error("socket()");
        }
        {
            const int one = 1;
            setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        if (bind(fd_, reinterpret_cast<const sockaddr *>(&local_), sizeof local_) != 0) {
            ::close(fd_);
            fd_ = -1;
            last_failure_ = quarn_now();
            if (!text.empty() && !queued(text) && queue_.size() < queue_limit)
                queue_.push_back(text);
            throw std::runtime_error("bind()");
        }
        set_state(SETUP, true);
        [[fallthrough]];
    case SETUP:
        // A non-blocking connect normally returns EINPROGRESS; any other error drops the socket
        // and leaves the text for the queue below.
        if (connect(fd_, reinterpret_cast<const sockaddr *>(&remote_), sizeof remote_) != 0 && errno != EINPROGRESS) {
            close_socket(); // not reported: the link never came up
            break;
        }
        set_state(CONNECTING, true);
        [[fallthrough]];
    case CONNECTING: {
        pollfd p{fd_, POLLOUT, 0};
        const int ready = poll(&p, 1, 0);
        if (ready < 0)
            break;
        if (ready == 0 || !(p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            // Only one poll timer at a time; its handler clears poll_timer_ and calls send again.
            if (!poll_timer_)
                poll_timer_ = usl_daemon::instance().create_timer(1, 0, &tcp_connection::poll_timer, this);
            break;
        }
        // The connect has finished; find out whether it worked.
        int error = 0;
        socklen_t size = sizeof error;
        // Writability only means the connect ended; SO_ERROR holds its result, and a failed
        // connect is reported as CLOSED.
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            close_socket();
            set_state(CLOSED, true);
            break;
        }
        set_state(CONNECTED, true);
        usl_daemon::instance().add_fd(fd_, &tcp_connection::read_handler, nullptr, this);
    }
        [[fallthrough]];
    case CONNECTED:
        // The queue goes out first, keeping order; it is emptied whatever the writes return.
        for (const std::string &q : queue_)
            (void)::send(fd_, q.data(), q.size(), MSG_NOSIGNAL);
        queue_.clear();
        if (text.empty())
            break;
        if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) >= 0) {
            sent = true;
            break;
        }
        // A full socket buffer or an interrupt is no failure: the text is queued below.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            break;
        [[fallthrough]];
    // Reached from CLOSING or after a hard write error: close, stamp the failure and report
    // CLOSED.
    case CLOSING:
        close_socket();
        set_state(CLOSED, true);
        break;
    default:
        break;
    }
    // Whatever was not written waits once in the queue; when 64 texts already wait, the new one is
    // dropped.
    if (!text.empty() && !sent && !queued(text)) {
        if (queue_.size() < queue_limit)
            queue_.push_back(text);
        else
            qlog(LOG_DEBUG, "Pending queue full, message dropped\n");
    }
}

void tcp_connection::poll_timer(void *self)
{
    tcp_connection &c = *static_cast<tcp_connection *>(self);
    c.poll_timer_ = 0;
    try {
        c.send("");
    } catch (const std::exception &e) {
        qlog(LOG_ERR, "Sending messages failed: %s\n", e.what());
    }
}

void tcp_connection::read_handler(int, void *, void *self) { static_cast<tcp_connection *>(self)->on_readable(); }

void tcp_connection::on_readable()
{
    std::string text;
    std::size_t total = 0;
    char buf[1000];
    for (;;) {
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
            // Only a would-block on the first read is harmless; an error or a zero read with no
            // data means the link has ended.
            if (n < 0 && total == 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return; // woken without data: the link is fine
            break;
        }
        total += static_cast<std::size_t>(n);
        text.append(buf, strnlen(buf, static_cast<std::size_t>(n)));
        // Stops after 64 KiB so one busy peer cannot keep the loop in this handler.
        if (total >= read_limit)
            break; // the rest waits for the next round
    }
    if (total > 0) {
        quarnmsg m;
        m.set_data(text);
        notify(m);
        return;
    }
    set_state(CLOSING, false);
    const timeval now = quarn_now();
    // Logs the close at most once a minute; a clock stepped back logs again.
    if (now.tv_sec - last_closed_log_.tv_sec > 60 || now.tv_sec < last_closed_log_.tv_sec) {
        qlog(LOG_INFO, "TCP connection closed\n");
        last_closed_log_ = now;
    }
    set_state(CLOSING, true);
    try {
        // From CLOSING, send closes the socket and reports CLOSED; the retry time then runs before
        // reconnecting.
        send("");
    } catch (const std::exception &e) {
        qlog(LOG_ERR, "Sending messages failed: %s\n", e.what());
    }
}

void tcp_connection::update(message &)
{
    qlog(LOG_INFO, "Routing table changed, restarting connection\n");
    if (state_ == CLOSED)
        return;
    set_state(CLOSING, false);
    // Goes through CLOSING, which closes the socket; after the retry wait a later send opens a new
    // one over the new route.
    send("");
}
