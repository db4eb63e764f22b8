/*
 * Keeps one descriptor registered with the event loop, reads what arrives into the buffer and
 * hands it to the subclass parser.
 */
#include "socket.h"

#include "usl_daemon.h"

#include <cerrno>
#include <exception>
#include <iostream>
#include <unistd.h>

namespace canbus {

socket::~socket()
{
    socket::close();
}

void socket::close()
{
    if (fd_ < 0)
        return;
    // Unregistered before closing, so the loop never polls a closed or reused descriptor number.
    usl_daemon::instance().remove_fd(fd_);
    ::close(fd_);
    fd_ = -1;
}

void socket::watch()
{
    if (fd_ >= 0)
        usl_daemon::instance().add_fd(fd_, read_handler, nullptr, this);
}

void socket::receive(const std::string &bytes)
{
    buffer_ += bytes;
    data_received();
    // The subclass parses first, and only what it leaves beyond max_buffer is trimmed: 20000 bytes
    // left keep the last 16384.
    if (buffer_.size() > max_buffer)
        buffer_.erase(0, buffer_.size() - max_buffer);
}

void socket::on_readable()
{
    char chunk[1023];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        std::cout << (n < 0 ? "Closing socket, read negative" : "Closing socket, read zero") << std::endl;
        close();
        return;
    }
    receive(std::string(chunk, static_cast<std::size_t>(n)));
}

// context2 carries the socket that watch() registered.
void socket::read_handler(int, void *, void *context2)
{
    // The bridge must survive whatever its peers send: nothing escapes into the loop.
    try {
        static_cast<socket *>(context2)->on_readable();
    } catch (const std::exception &e) {
        std::cout << "Socket handler failed: " << e.what() << std::endl;
    }
}

} // namespace canbus
