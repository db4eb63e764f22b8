/*
 * Holds one Unix stream connection to the administration socket in fd_, which connect must open
 * before the rest is used. send writes a command line in one call, read_reply hands reply chunks
 * to a sink until the socket falls quiet, closes or hits a time or byte limit, and drain collects
 * bytes that came after a reply was judged over, without blocking.
 */
#include "admin_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace console {

namespace {

using clock = std::chrono::steady_clock;

// Clamps a passed deadline to 0 so poll returns at once; a negative timeout would make poll wait
// without end.
int ms_until(clock::time_point t)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

std::string check_line(std::string_view line)
{
    if (line.size() > line_max)
        return "command line longer than " + std::to_string(line_max) + " bytes";
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7f)
            return "control character in the command line";
    return {};
}

admin_client::admin_client(std::string path) : path_(std::move(path)) {}

admin_client::~admin_client()
{
    if (fd_ >= 0)
        close(fd_);
}

void admin_client::connect()
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed addr supplies the terminating zero byte, so a path of exactly sizeof sun_path
    // bytes is refused too.
    if (path_.size() >= sizeof addr.sun_path)
        throw client_error("socket path too long", ENAMETOOLONG);
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw client_error("socket", errno);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0) {
        const int error = errno;
        close(fd);
        throw client_error("connect", error);
    }
    // The old connection is closed only after the new one succeeded, so a failed reconnect keeps
    // the previous one.
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

void admin_client::send(std::string_view line)
{
    // A short write would leave the rest to be read as a command of its own.
    ssize_t n;
    do
        n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        throw client_error("send", errno);
    if (static_cast<std::size_t>(n) != line.size())
        throw client_error("send", EMSGSIZE);
}

reply_end admin_client::read_reply(const sink &out, const reply_limits &limits)
{
    const auto start = clock::now();
    const auto end_all = start + std::chrono::milliseconds(limits.total_ms);
    auto wait_until = start + std::chrono::milliseconds(limits.first_ms);
    std::size_t total = 0;
    char buffer[4096];
    for (;;) {
        // Waits until the sooner of the phase deadline (first byte, then quiet gap) and the
        // overall limit; with the defaults, after a byte at 500 ms the next poll ends at 800 ms.
        const auto until = wait_until < end_all ? wait_until : end_all;
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, ms_until(until));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            if (total == 0)
                return reply_end::none;
            // Cut only when the overall limit ended a wait shorter than the phase deadline; equal
            // deadlines count as quiet.
            return until == end_all && end_all < wait_until ? reply_end::cut : reply_end::quiet;
        }
        const std::size_t room = limits.max_bytes - total;
        const ssize_t n = recv(fd_, buffer, room < sizeof buffer ? room : sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return reply_end::closed;
        out(std::string_view(buffer, static_cast<std::size_t>(n)));
        total += static_cast<std::size_t>(n);
        if (total >= limits.max_bytes)
            return reply_end::cut;
        // Each chunk restarts the quiet gap, so a reply that keeps trickling ends only at total_ms
        // or max_bytes.
        wait_until = clock::now() + std::chrono::milliseconds(limits.quiet_ms);
    }
}

bool admin_client::drain(const sink &out, std::size_t max_bytes)
{
    char buffer[4096];
    for (std::size_t total = 0; total < max_bytes;) {
        const std::size_t room = max_bytes - total;
        // MSG_DONTWAIT keeps only this call from blocking, leaving the socket itself blocking for
        // read_reply.
        const ssize_t n = recv(fd_, buffer, room < sizeof buffer ? room : sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            out(std::string_view(buffer, static_cast<std::size_t>(n)));
            total += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // True when nothing more is waiting (EAGAIN); false at end of file or on any other error.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

} // namespace console
