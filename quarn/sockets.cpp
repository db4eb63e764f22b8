/*
 * Wraps one TCP descriptor. create, bind and listen build a listener whose readiness calls
 * on_accept. watch registers read_handler, which appends received bytes to rbuf_ and hands them to
 * on_data. Subclasses override the virtual hooks; close unregisters from the event loop before
 * closing.
 */
#include "sockets.h"

#include "log.h"

#include <usl_daemon.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

sockets::~sockets() { sockets::close(); }

void sockets::close()
{
    if (fd_ >= 1) {
        usl_daemon::instance().remove_fd(fd_);
        ::close(fd_);
        fd_ = -1;
    }
}

int sockets::create()
{
    // A descriptor already held is kept and reported as -1 rather than replaced.
    if (fd_ > 0)
        return -1;
    // Non-blocking: a connection that is gone again before it is accepted must not hold the loop.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error("Cannot create socket");
    return 0;
}

void sockets::bind()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address_.c_str());
    a.sin_port = htons(static_cast<uint16_t>(port_));
    // A restarted client must get its port back while old feed connections linger.
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A failed bind closes the descriptor here, so a later create starts afresh.
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("Cannot connect to " + address_ + ":" + std::to_string(port_));
    }
}

void sockets::listen()
{
    listening_ = true;
    // Backlog of five; the accept handler is registered only when listen succeeds.
    if (::listen(fd_, 5) == 0)
        usl_daemon::instance().add_fd(fd_, &sockets::accept_handler, nullptr, this);
    else
        throw std::runtime_error("Cannot listen on " + address_ + ":" + std::to_string(port_));
}

int sockets::accept()
{
    if (fd_ < 0)
        return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int sockets::write(const std::string &text)
{
    if (fd_ < 0)
        return -1;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    return static_cast<int>(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL));
}

// If any of the three steps throws, the error is logged, the descriptor closed and -1 returned.
int sockets::create_listener()
{
    try {
        create();
        bind();
        listen();
    } catch (const std::exception &e) {
        qlog(LOG_ERR, "QUARN listener creation failed: %s", e.what());
        close();
        return -1;
    }
    return 0;
}

void sockets::watch()
{
    if (fd_ >= 0)
        usl_daemon::instance().add_fd(fd_, &sockets::read_handler, nullptr, this);
}

void sockets::accept_handler(int, void *, void *self) { static_cast<sockets *>(self)->on_accept(); }

void sockets::read_handler(int, void *, void *self)
{
    sockets &s = *static_cast<sockets *>(self);
    char buf[1024];
    // At most 1024 bytes per call; a longer message arrives over several calls and is collected in
    // rbuf_.
    const ssize_t n = recv(s.fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return; // woken without data: nothing to read yet
        qlog(LOG_ERR, "QUARN reading failed: %m");
        s.close();
        return;
    }
    // Zero bytes means the peer closed the connection.
    if (n == 0) {
        s.close();
        return;
    }
    s.rbuf_.append(buf, static_cast<size_t>(n));
    // on_data sees the whole buffer so far; the base version discards it.
    s.on_data();
}
