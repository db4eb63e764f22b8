/*
 * Writes whole frames to a non-blocking socket, flushing any kept tail of the previous frame
 * before a new one is tried.
 */
#include "frame_writer.h"

#include <sys/socket.h>

#include <cerrno>

namespace canbus {

namespace {

// Bytes taken by the socket, 0 when it would block, -1 when the connection is broken.
ssize_t send_some(int fd, const std::string &bytes)
{
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a signal.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return n;
}

} // namespace

frame_writer::result frame_writer::write(int fd, const std::string &frame)
{
    if (!tail_.empty()) {
        const ssize_t n = send_some(fd, tail_);
        if (n < 0) {
            tail_.clear();
            return failed;
        }
        tail_.erase(0, static_cast<std::size_t>(n));
        if (!tail_.empty())
            return refused;
    }
    if (frame.empty())
        return written;
    const ssize_t n = send_some(fd, frame);
    if (n < 0)
        return failed;
    if (n == 0)
        return refused;
    // A 100-byte frame of which 60 bytes go out keeps 40 as the tail and still counts as written.
    if (static_cast<std::size_t>(n) < frame.size())
        tail_.assign(frame, static_cast<std::size_t>(n));
    return written;
}

} // namespace canbus
