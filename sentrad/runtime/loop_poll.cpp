// The readiness wait of the system loop: the one place that knows how the platform
// reports readable descriptors (Linux ppoll, which has no ceiling on descriptor numbers
// and opens the signal mask for the wait atomically).
//
// The slots are filled by the loop before each wait, in its own order; the loop then asks
// slot by slot which ones became readable. "Readable" is what a read set of select
// reports: data, end of file, a pending connection, a hang-up or an error.
#include "runtime/loop_internal.h"

#include <cerrno>
#include <new>
#include <poll.h>
#include <sys/stat.h>
#include <vector>

namespace {

std::vector<pollfd> slots; // grown by wait_reserve only: the wait never allocates

constexpr short wanted = POLLIN | POLLRDNORM | POLLRDBAND;
constexpr short readable = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;

} // namespace

namespace sysloop {

bool wait_reserve(std::size_t count)
{
    if (count <= slots.size())
        return true;
    try {
        slots.resize(count);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void wait_watch(std::size_t slot, int fd)
{
    slots[slot] = pollfd{fd, wanted, 0};
}

wait_result wait_readable(std::size_t count, int max_wait_ms, const sigset_t *during, int &error)
{
    timespec limit{max_wait_ms / 1000, (max_wait_ms % 1000) * 1000000L};
    const int n = ppoll(slots.data(), count, max_wait_ms < 0 ? nullptr : &limit, during);
    error = errno;
    if (n == 0)
        return WAIT_TIMEOUT;
    if (n < 0)
        return error == EINTR ? WAIT_INTERRUPTED : WAIT_FAILED;
    for (std::size_t i = 0; i < count; ++i)
        if (slots[i].revents & POLLNVAL)
            return WAIT_STALE;
    return WAIT_READY;
}

bool wait_is_ready(std::size_t slot)
{
    return (slots[slot].revents & readable) != 0;
}

bool fd_is_open(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0;
}

} // namespace sysloop
