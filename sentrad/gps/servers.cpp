// Opening the servers, accepting clients, and writing to clients.
#include "gps/servers.h"

#include "gps/deliver.h"
#include "gps/gps_types.h"
#include "gps/output_reader.h"
#include "gps/targets.h"
#include "runtime/loop.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

constexpr int backlog = 16;
constexpr int write_attempts = 20;
constexpr int default_send_timeout_ms = 500;

int client_send_timeout_ms = default_send_timeout_ms;

void open_server(gps_target &server)
{
    const int fd = gpio_gps_target_socket(&server);
    if (fd < 0) {
        syslog(LOG_INFO, "create and bind failed\n");
        server.fd = -1; // tried again when the servers are next opened
        return;
    }
    server.fd = fd;
    if (server.kind() != GPS_TARGET_TCP)
        return;
    if (listen(fd, backlog) < 0) {
        syslog(LOG_ERR, "Failed to set tcp server into listening state: %m\n");
        close(fd);
        server.fd = -1; // closed: the next opening of the servers tries again
        return;
    }
    if (const int rc = sys_add_fd(fd, gpio_tcp_server_accept, &server); rc != 0) {
        syslog(LOG_ERR, "Failed to watch tcp server sock: %s\n", strerror(-rc));
        close(fd);
        server.fd = -1; // tried again when the servers are next opened
    }
}

void close_client(gps_target *client)
{
    sys_remove_fd(client->fd);
    close(client->fd);
    client->fd = -1;
}

using steady = std::chrono::steady_clock;

// After a send that moved nothing: true to try again (interrupted, or the buffers are
// full and the deadline has not passed: then after waiting for room), false to give up
// with errno telling why.
bool keep_trying(int fd, ssize_t n, int &interrupted, steady::time_point deadline)
{
    if (n < 0 && errno == EINTR && ++interrupted < write_attempts)
        return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() > 0) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(left.count()));
            return true;
        }
        errno = EAGAIN;
    }
    return false;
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

// A drain's held client writes. A drain at 10,000 sentences a second to 20 clients would
// otherwise cost 200,000 sends a second; held, it costs a few per client. Nothing is
// copied: the notes are runs of queue indices, and the flush points the kernel at the
// queued strings themselves. The records and their runs keep their capacity from drain
// to drain.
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

std::size_t send_held(held_client &h, const std::deque<std::string> &queue);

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

// Sends a client its held messages in order. The deadline and the count of interrupted
// sends start again with every message, as for single writes. Returns the queue index of
// the message that failed (the client is then closed, as after a failed single write),
// or no_failure.
std::size_t send_held(held_client &h, const std::deque<std::string> &queue)
{
    gps_target *client = h.client;
    if (h.runs.empty() || client->fd < 1)
        return no_failure;
    std::size_t run = 0, index = h.runs[0].first, offset = 0;
    // Steps to the next message of the runs; false past the last.
    auto next = [&](std::size_t &r, std::size_t &i) {
        if (++i < h.runs[r].second)
            return true;
        if (++r >= h.runs.size())
            return false;
        i = h.runs[r].first;
        return true;
    };
    // A few kilobytes of NMEA per send already make the system calls rare; a longer
    // vector would only add to the daemon's memory.
    constexpr int vector_length = 256;
    static_assert(vector_length <= IOV_MAX);
    iovec iov[vector_length];
    auto deadline = steady::now() + std::chrono::milliseconds(client_send_timeout_ms);
    int interrupted = 0;
    bool more = true;
    while (more) {
        int count = 0;
        std::size_t r = run, i = index, skip = offset;
        do {
            const std::string &message = queue[i];
            iov[count].iov_base = const_cast<char *>(message.data()) + skip;
            iov[count].iov_len = message.size() - skip;
            ++count;
            skip = 0;
        } while (count < vector_length && next(r, i));
        msghdr header{};
        header.msg_iov = iov;
        header.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = sendmsg(client->fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            std::size_t sent = static_cast<std::size_t>(n);
            bool finished_one = false;
            while (more && sent >= queue[index].size() - offset) {
                sent -= queue[index].size() - offset;
                offset = 0;
                finished_one = true;
                more = next(run, index);
            }
            if (more)
                offset += sent;
            if (finished_one) {
                deadline = steady::now() + std::chrono::milliseconds(client_send_timeout_ms);
                interrupted = 0;
            }
            continue;
        }
        if (!keep_trying(client->fd, n, interrupted, deadline)) {
            give_up(client);
            return index;
        }
    }
    return no_failure;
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

void gpio_gps_set_client_send_timeout(int ms)
{
    client_send_timeout_ms = ms > 0 ? ms : default_send_timeout_ms;
}

void gpio_gps_open_servers(gps_service *service)
{
    for (auto &server : service->servers)
        if (server.fd < 1)
            open_server(server);
}

void gpio_tcp_server_accept(int fd, void *data)
{
    auto *server = static_cast<gps_target *>(data);
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int client_fd = accept4(fd, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_CLOEXEC);
    if (client_fd < 0) {
        syslog(LOG_ERR, "Accepting connection failed: %m\n");
        if (errno == EMFILE || errno == ENFILE) {
            syslog(LOG_ERR, "Closing tcp server sock\n");
            sys_remove_fd(fd);
            close(fd);
            server->fd = -1;
        }
        return;
    }
    gps_service *service = server->parent;
    gps_target *client = nullptr;
    try {
        gps_target copy;
        copy.flags = server->flags;
        copy.local = server->local;
        copy.identifier = server->identifier;
        copy.parent = server->parent;
        service->targets.push_front(std::move(copy));
        client = &service->targets.front();
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_tcp_server_accept");
        close(client_fd);
        return;
    }
    const int on = 1;
    setsockopt(client_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    client->fd = client_fd;
    client->state = 1;
    client->flags |= GPS_TARGET_CLIENT;
    client->remote = peer;
    if (const int rc = sys_add_fd(client_fd, gpio_gps_output_reader, client); rc != 0) {
        syslog(LOG_ERR, "Failed to watch tcp client sock: %s\n", strerror(-rc));
        close(client_fd);
        service->targets.pop_front(); // the entry just made for it
    }
}

// A client that reads gets every message whole even when a drain's burst meets its full
// buffers; one that does not is given up after client_send_timeout_ms. The wait is a
// poll with a deadline, so the loop's 250 ms tick (which interrupts system calls) can
// neither cut it short nor stretch it.
void gpio_gps_client_write(gps_target *client, const char *data, int length)
{
    if (client->fd < 1)
        return;
    if (hold.queue && !client->identifier && note(client, data, length))
        return;
    const auto deadline = steady::now() + std::chrono::milliseconds(client_send_timeout_ms);
    int done = 0, interrupted = 0;
    while (done < length) {
        const ssize_t n = send(client->fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (!keep_trying(client->fd, n, interrupted, deadline))
            break;
    }
    if (done < length)
        give_up(client);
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
