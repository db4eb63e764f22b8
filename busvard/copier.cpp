#include "copier.h"

#include "usl_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace canbus {

namespace {

void split(const std::string &address, std::string &host, int &port)
{
    const auto colon = address.find(':');
    host = address.substr(0, colon);
    port = colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
}

sockaddr_in ipv4(const std::string &host, int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("Invalid address " + host);
    return addr;
}

} // namespace

void copier::remote(const std::string &host, int port)
{
    ipv4(host, 0); // reject what can never be connected to now, at set-up
    remote_host_ = host;
    if (port > 0)
        remote_port_ = port;
}

void copier::local(const std::string &host, int port)
{
    if (!host.empty())
        ipv4(host, 0);
    local_host_ = host;
    if (port > 0)
        local_port_ = port;
}

void copier::remote(const std::string &address)
{
    std::string host;
    int port;
    split(address, host, port);
    remote(host, port);
}

void copier::local(const std::string &address)
{
    std::string host;
    int port;
    split(address, host, port);
    local(host, port);
}

void copier::protocol(const std::string &name)
{
    if (name == "tcp")
        stream_ = true;
    else if (name == "udp")
        stream_ = false;
}

copier::~copier()
{
    stop_connecting();
}

void copier::open()
{
    const int fd = ::socket(AF_INET, (stream_ ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw std::runtime_error("Cannot create socket");
    bool in_progress = false;
    try {
        if (!local_host_.empty()) {
            const sockaddr_in here = ipv4(local_host_, local_port_ > 0 ? local_port_ : 0);
            if (::bind(fd, reinterpret_cast<const sockaddr *>(&here), sizeof here) != 0)
                throw std::runtime_error("Cannot bind to " + local_host_);
        }
        const sockaddr_in there = ipv4(remote_host_, remote_port_);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&there), sizeof there) != 0) {
            if (errno != EINPROGRESS)
                throw std::runtime_error("Cannot connect to " + remote_host_);
            // A peer close by (loopback, the local network) has usually answered already:
            // look without waiting, so that such a peer gets this frame too.
            pollfd p{fd, POLLOUT, 0};
            in_progress = ::poll(&p, 1, 0) != 1;
            if (!in_progress) {
                int error = 0;
                socklen_t len = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
                    throw std::runtime_error("Cannot connect to " + remote_host_);
            }
        }
        if (in_progress) {
            // The peer has not answered yet: the loop says when it does, the timer when
            // it is too late.
            if (usl_daemon::instance().add_write_fd(fd, on_connected, nullptr, this) != 0)
                throw std::runtime_error("Cannot connect to " + remote_host_);
            connect_timer_ = usl_daemon::instance().create_timer(connect_limit, 0, on_connect_limit, this);
        }
    } catch (...) {
        usl_daemon::instance().remove_fd(fd);
        ::close(fd);
        throw;
    }
    fd_ = fd;
    if (!in_progress)
        report_skips();
}

void copier::on_connected(int, void *, void *context2)
{
    static_cast<copier *>(context2)->finish_connect();
}

void copier::on_connect_limit(void *context)
{
    static_cast<copier *>(context)->close(); // no answer in time: the next frame tries again
}

void copier::finish_connect()
{
    stop_connecting();
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        close(); // refused, unreachable, ...: the next frame tries again
        return;
    }
    report_skips();
    std::string first;
    first.swap(pending_);
    deliver(first);
}

void copier::stop_connecting()
{
    if (connect_timer_ == 0)
        return;
    usl_daemon::instance().delete_timer(connect_timer_);
    connect_timer_ = 0;
    if (fd_ >= 0)
        usl_daemon::instance().remove_write_fd(fd_);
}

void copier::report_skips()
{
    if (unconnected_ > 0)
        std::cout << "Copier to " << remote_host_ << ":" << remote_port_ << ": " << unconnected_
                  << " frame(s) skipped while connecting" << std::endl;
    unconnected_ = 0;
}

void copier::close()
{
    stop_connecting();
    if (skipped_ > 0 && fd_ >= 0)
        std::cout << "Copier to " << remote_host_ << ":" << remote_port_ << ": " << skipped_
                  << " frame(s) skipped, peer too slow" << std::endl;
    skipped_ = 0;
    pending_.clear();
    writer_.reset();
    socket::close();
}

void copier::update(message &m)
{
    const std::string &raw = m.data();
    if (raw.empty())
        return;
    if (fd_ < 0) {
        try {
            open();
        } catch (const std::runtime_error &) {
            return; // the next frame tries again
        }
        if (connecting()) {
            pending_ = raw; // the frame that called for the peer goes out once it answers
            return;
        }
    } else if (connecting()) {
        ++unconnected_; // no waiting for the peer: the frame is skipped
        return;
    }
    deliver(raw);
}

void copier::deliver(const std::string &raw)
{
    if (!stream_) {
        // One datagram per frame, whole or not at all; one that does not fit now is dropped.
        const ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            close(); // peer gone (refused, ...): reconnect with the next frame
        return;
    }
    // A slow peer must not stall the bridge, nor get a frame cut in two.
    switch (writer_.write(fd_, raw)) {
    case frame_writer::written:
        if (skipped_ > 0) {
            std::cout << "Copier to " << remote_host_ << ":" << remote_port_ << ": " << skipped_
                      << " frame(s) skipped, peer too slow" << std::endl;
            skipped_ = 0;
        }
        break;
    case frame_writer::refused:
        if (skipped_++ == 0)
            std::cout << "Copier to " << remote_host_ << ":" << remote_port_
                      << ": peer too slow, skipping frames" << std::endl;
        break;
    case frame_writer::failed:
        close(); // peer gone (reset, refused, ...): reconnect with the next frame
        break;
    }
}

} // namespace canbus
