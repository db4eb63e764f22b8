// Opening the servers, accepting clients, and writing to clients.
#include "gps/servers.h"

#include "gps/deliver.h"
#include "gps/gps_types.h"
#include "gps/output_reader.h"
#include "gps/targets.h"
#include "runtime/loop.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>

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
    sys_add_fd(fd, gpio_tcp_server_accept, &server);
}

void close_client(gps_target *client)
{
    sys_remove_fd(client->fd);
    close(client->fd);
    client->fd = -1;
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
    sys_add_fd(client_fd, gpio_gps_output_reader, client);
}

// A client that reads gets every message whole even when a drain's burst meets its full
// buffers; one that does not is given up after client_send_timeout_ms. The wait is a
// poll with a deadline, so the loop's 250 ms tick (which interrupts system calls) can
// neither cut it short nor stretch it.
void gpio_gps_client_write(gps_target *client, const char *data, int length)
{
    if (client->fd < 1)
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(client_send_timeout_ms);
    int done = 0, interrupted = 0;
    while (done < length) {
        const ssize_t n = send(client->fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR && ++interrupted < write_attempts)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() > 0) {
                pollfd p{client->fd, POLLOUT, 0};
                poll(&p, 1, static_cast<int>(left.count()));
                continue;
            }
            errno = EAGAIN;
        }
        break;
    }
    if (done == length)
        return;
    const int saved = errno;
    const char *peer = inet_ntoa(client->remote.sin_addr);
    errno = saved;
    if (errno == EPIPE)
        syslog(LOG_WARNING, "write to closed socket (%d: Dst=%s)\n", client->fd, peer);
    else
        syslog(LOG_ERR, "writing failed (%d: Dst=%s): %m\n", client->fd, peer);
    close_client(client);
}
