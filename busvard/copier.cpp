#include "copier.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

void copier::open()
{
    const int fd = ::socket(AF_INET, (stream_ ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("Cannot create socket");
    try {
        if (!local_host_.empty()) {
            const sockaddr_in here = ipv4(local_host_, local_port_ > 0 ? local_port_ : 0);
            if (::bind(fd, reinterpret_cast<const sockaddr *>(&here), sizeof here) != 0)
                throw std::runtime_error("Cannot bind to " + local_host_);
        }
        // A peer that does not answer must not hold the bridge for long.
        timeval limit{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const sockaddr_in there = ipv4(remote_host_, remote_port_);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&there), sizeof there) != 0)
            throw std::runtime_error("Cannot connect to " + remote_host_);
    } catch (...) {
        ::close(fd);
        throw;
    }
    fd_ = fd;
}

void copier::close()
{
    if (skipped_ > 0 && fd_ >= 0)
        std::cout << "Copier to " << remote_host_ << ":" << remote_port_ << ": " << skipped_
                  << " frame(s) skipped, peer too slow" << std::endl;
    skipped_ = 0;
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
    }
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
