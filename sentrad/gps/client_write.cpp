// Writing to the clients of the TCP servers without ever waiting for them.
//
// A client's socket takes what its buffers hold; the rest of the messages at hand goes
// into the client's pending tail, which is sent first at the next write, at the next
// drain, or by a retry every tick while any tail is left (the loop watches only for
// readable descriptors). The tail holds whole messages only, so the client's stream is
// never cut inside a message and glued to the next. A tail that would outgrow its bound
// (a peer that reads slower than the stream comes) or of which the socket has taken
// nothing for two seconds (a peer that stopped reading) drops the client with the
// "writing failed" line, as a failed write always has.
#include "gps/servers.h"

#include "gps/gps_types.h"
#include "gps/targets.h"
#include "runtime/loop.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>
#include <utility>
#include <vector>

namespace {

constexpr int write_attempts = 20;      // sends interrupted by a signal before giving up
constexpr unsigned retry_ticks = 1;     // pending tails are tried again every tick
constexpr unsigned stall_ticks = 8;     // 2 s without a byte taken: the peer stopped reading
// A second of the fastest receiver line (921600 baud) is 92 kB: the tail holds about ten.
constexpr std::size_t default_pending_max = 1024 * 1024;

std::size_t pending_max = default_pending_max;

std::size_t pending_left(const gps_target *client)
{
    return client->pending.size() - client->pending_sent;
}

void forget_pending(gps_target *client)
{
    std::string().swap(client->pending);
    client->pending_sent = 0;
}

void close_client(gps_target *client)
{
    sys_remove_fd(client->fd);
    close(client->fd);
    client->fd = -1;
    forget_pending(client);
}

void give_up(gps_target *client)
{
    const int saved = errno;
    const char *peer = inet_ntoa(client->remote.sin_addr);
    errno = saved;
    if (errno == EPIPE)
        syslog(LOG_WARNING, "write to closed socket (%d: Dst=%s)\n", client->fd, peer);
    else
        syslog(LOG_ERR, "writing failed (%d: Dst=%s): %m\n", client->fd, peer);
    close_client(client);
}

// One non-blocking send; > 0 bytes sent, 0 when the socket is full, -1 on failure
// (errno tells why).
ssize_t send_some(gps_target *client, iovec *iov, int count)
{
    msghdr header{};
    header.msg_iov = iov;
    header.msg_iovlen = static_cast<std::size_t>(count);
    for (int interrupted = 0;; ++interrupted) {
        const ssize_t n = sendmsg(client->fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR || interrupted + 1 >= write_attempts)
            return -1;
    }
}

void retry_pending(void *data);

void arm_retry(gps_service *service)
{
    if (service && !sys_timer_find(retry_pending, service))
        sys_timer_create(retry_ticks, retry_ticks, retry_pending, service);
}

// Sends as much of the pending tail as the socket takes; false when the client failed
// (it is closed).
bool send_pending(gps_target *client)
{
    while (pending_left(client) > 0) {
        iovec iov{client->pending.data() + client->pending_sent, pending_left(client)};
        const ssize_t n = send_some(client, &iov, 1);
        if (n < 0) {
            give_up(client);
            return false;
        }
        if (n == 0)
            return true;
        client->pending_sent += static_cast<std::size_t>(n);
        client->pending_since = sys_ticks();
    }
    forget_pending(client);
    return true;
}

// Keeps pieces that the socket could not take; false when they would outgrow the bound
// (the client is dropped as a write that failed with a full socket).
bool keep(gps_target *client, const iovec *pieces, int count)
{
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += pieces[i].iov_len;
    if (total == 0)
        return true;
    if (pending_left(client) + total > pending_max) {
        errno = EAGAIN;
        give_up(client);
        return false;
    }
    if (pending_left(client) == 0)
        client->pending_since = sys_ticks(); // the socket is full from now on
    try {
        client->pending.erase(0, client->pending_sent);
        client->pending_sent = 0;
        client->pending.reserve(client->pending.size() + total);
        for (int i = 0; i < count; ++i)
            client->pending.append(static_cast<const char *>(pieces[i].iov_base), pieces[i].iov_len);
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_gps_client_write");
        errno = ENOMEM;
        give_up(client);
        return false;
    }
    arm_retry(client->parent);
    return true;
}

// Writes pieces after the pending tail; what the socket does not take is kept. The
// pieces are modified. False when the client failed.
bool write_pieces(gps_target *client, iovec *pieces, int count)
{
    if (!send_pending(client))
        return false;
    if (pending_left(client) > 0)
        return keep(client, pieces, count);
    int first = 0;
    while (first < count) {
        const ssize_t n = send_some(client, pieces + first, count - first);
        if (n < 0) {
            give_up(client);
            return false;
        }
        if (n == 0)
            return keep(client, pieces + first, count - first);
        auto sent = static_cast<std::size_t>(n);
        while (first < count && sent >= pieces[first].iov_len)
            sent -= pieces[first++].iov_len;
        if (first < count) {
            pieces[first].iov_base = static_cast<char *>(pieces[first].iov_base) + sent;
            pieces[first].iov_len -= sent;
        }
    }
    return true;
}

// Every tick while a tail is left: the tails go out as their sockets drain.
void retry_pending(void *data)
{
    auto *service = static_cast<gps_service *>(data);
    bool left = false;
    for (gps_target &target : service->targets) {
        if (!(target.flags & GPS_TARGET_CLIENT) || target.fd < 1 || pending_left(&target) == 0)
            continue;
        if (!send_pending(&target) || pending_left(&target) == 0)
            continue;
        if (sys_ticks() - target.pending_since >= stall_ticks) {
            errno = EAGAIN;
            give_up(&target); // taken off the list by the next delivery
            continue;
        }
        left = true;
    }
    if (!left)
        sys_timer_cancel(retry_pending, data);
}

// A drain's held client writes. A drain at 10,000 sentences a second to 20 clients would
// otherwise cost 200,000 sends a second; held, it costs a few per client. Nothing is
// copied for a socket that takes it all: the notes are runs of queue indices, and the
// flush points the kernel at the queued strings themselves. The records and their runs
// keep their capacity from drain to drain.
struct held_client {
    gps_target *client = nullptr;
    std::vector<std::pair<std::size_t, std::size_t>> runs; // [first, end) queue indices
};

struct hold_state {
    gps_service *service = nullptr;
    const std::deque<std::string> *queue = nullptr; // set while holding
    std::size_t current = 0; // the message being offered
    std::size_t offered = 0; // messages offered so far in this drain
    std::vector<held_client> clients; // the first `used` ones are this drain's
    std::size_t used = 0;
    std::size_t hint = 0; // the record most likely asked for next (clients come in list order)
} hold;

constexpr std::size_t no_failure = static_cast<std::size_t>(-1);

// Sends a client its held messages in order, after its pending tail; what the socket
// does not take joins the tail. Returns the queue index of the first message not sent
// when the client failed (it is then closed, as after a failed single write), or
// no_failure.
std::size_t send_held(held_client &h, const std::deque<std::string> &queue)
{
    gps_target *client = h.client;
    if (h.runs.empty() || client->fd < 1)
        return no_failure;
    // A few kilobytes of NMEA per send already make the system calls rare; a longer
    // vector would only add to the daemon's memory.
    constexpr int vector_length = 256;
    static_assert(vector_length <= IOV_MAX);
    iovec iov[vector_length];
    std::size_t run = 0, index = h.runs[0].first;
    while (run < h.runs.size()) {
        const std::size_t first = index;
        int count = 0;
        while (count < vector_length && run < h.runs.size()) {
            const std::string &message = queue[index];
            iov[count++] = {const_cast<char *>(message.data()), message.size()};
            if (++index == h.runs[run].second && ++run < h.runs.size())
                index = h.runs[run].first;
        }
        if (!write_pieces(client, iov, count))
            return first;
        if (pending_left(client) > 0 && run < h.runs.size()) {
            // The socket is full: everything after this batch joins the tail at once.
            std::size_t total = 0;
            for (std::size_t r = run, i = index; r < h.runs.size();) {
                total += queue[i].size();
                if (++i == h.runs[r].second && ++r < h.runs.size())
                    i = h.runs[r].first;
            }
            if (pending_left(client) + total > pending_max) {
                errno = EAGAIN;
                give_up(client);
                return index;
            }
            while (run < h.runs.size()) {
                iovec piece{const_cast<char *>(queue[index].data()), queue[index].size()};
                if (!keep(client, &piece, 1))
                    return index;
                if (++index == h.runs[run].second && ++run < h.runs.size())
                    index = h.runs[run].first;
            }
        }
    }
    return no_failure;
}

// Sends what a client holds and ends its record; false when that failed (the client is
// closed, and the delivery removes it as after a failed single write).
bool release_held(held_client *h, const std::deque<std::string> &queue)
{
    if (!h)
        return true;
    const bool sent = send_held(*h, queue) == no_failure;
    h->client = nullptr;
    h->runs.clear();
    return sent;
}

// The record of a client in this drain, or null.
held_client *find_held(gps_target *client)
{
    for (std::size_t k = 0; k < hold.used; ++k) {
        const std::size_t i = (hold.hint + k) % hold.used;
        if (hold.clients[i].client == client) {
            hold.hint = i + 1 < hold.used ? i + 1 : 0;
            return &hold.clients[i];
        }
    }
    return nullptr;
}

// Notes the offered message for a client; false when `data` is not that message (then
// whatever this client holds goes out first, and the caller writes at once).
bool note(gps_target *client, const char *data, int length)
{
    const std::deque<std::string> &queue = *hold.queue;
    const bool offered = hold.current < queue.size() && queue[hold.current].data() == data &&
        queue[hold.current].size() == static_cast<std::size_t>(length);
    held_client *h = find_held(client);
    if (!offered)
        return !release_held(h, queue);
    if (length == 0)
        return true; // a single write would send nothing either
    try {
        if (!h) {
            if (hold.used == hold.clients.size())
                hold.clients.emplace_back();
            h = &hold.clients[hold.used++];
            h->client = client;
            hold.hint = 0;
        }
        if (!h->runs.empty() && h->runs.back().second == hold.current)
            ++h->runs.back().second;
        else
            h->runs.emplace_back(hold.current, hold.current + 1);
    } catch (const std::bad_alloc &) {
        return !release_held(h, queue); // then written at once
    }
    return true;
}

// What the delivery does with an entry whose client has failed.
void forget_client(gps_service *service, gps_target *client)
{
    auto &list = service->targets;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (&*it == client) {
            gpio_gps_target_release(client);
            list.erase(it);
            return;
        }
    }
}

} // namespace

void gpio_gps_set_client_pending_max(std::size_t bytes)
{
    pending_max = bytes > 0 ? bytes : default_pending_max;
}

void gpio_gps_client_write(gps_target *client, const char *data, int length)
{
    if (client->fd < 1 || length < 0)
        return;
    if (hold.queue && !client->identifier && note(client, data, length))
        return;
    iovec piece{const_cast<char *>(data), static_cast<std::size_t>(length)};
    write_pieces(client, &piece, 1);
}

void gpio_gps_clients_stop(gps_service *service)
{
    sys_timer_cancel(retry_pending, service);
}

void gpio_gps_clients_hold(gps_service *service, const std::deque<std::string> *queue)
{
    hold.service = service;
    hold.queue = queue;
    hold.current = hold.offered = 0;
    hold.used = 0;
    hold.hint = 0;
}

void gpio_gps_clients_offer(std::size_t index)
{
    hold.current = index;
    hold.offered = index + 1;
}

void gpio_gps_clients_flush()
{
    if (!hold.queue)
        return;
    const std::deque<std::string> &queue = *hold.queue;
    hold.queue = nullptr; // from here on every client write goes out at once
    for (std::size_t i = 0; i < hold.used; ++i) {
        held_client &h = hold.clients[i];
        if (!h.client)
            continue;
        const std::size_t failed = send_held(h, queue);
        if (failed != no_failure && failed + 1 < hold.offered)
            forget_client(hold.service, h.client);
        h.client = nullptr;
        h.runs.clear();
    }
    hold.used = 0;
}
