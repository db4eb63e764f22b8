// Opening the servers and accepting clients (their writes: client_write.cpp).
#include "gps/servers.h"

#include "gps/deliver.h"
#include "gps/gps_types.h"
#include "gps/output_reader.h"
#include "gps/targets.h"
#include "runtime/loop.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr int backlog = 16;
constexpr unsigned reopen_ticks = 40; // 10 s after running out of descriptors
// Each client holds a descriptor and up to a pending tail of the stream: a server open to
// the network takes this many at once and refuses the rest.
constexpr std::size_t clients_max = 32;

std::size_t clients_of(const gps_service &service, const gps_target &server)
{
    std::size_t n = 0;
    for (const auto &t : service.targets)
        if ((t.flags & GPS_TARGET_CLIENT) && t.fd > 0 && t.local.sin_port == server.local.sin_port &&
            t.local.sin_addr.s_addr == server.local.sin_addr.s_addr)
            ++n;
    return n;
}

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

// Servers closed for want of descriptors listen again 10 s later; while descriptors are
// still short ("create and bind failed"), the next try is 10 s after that.
void reopen_servers(void *data)
{
    auto *service = static_cast<gps_service *>(data);
    sys_timer_cancel(reopen_servers, data);
    gpio_gps_open_servers(service);
    for (const auto &server : service->servers)
        if (server.fd < 1 && server.kind() == GPS_TARGET_TCP) {
            sys_timer_create(reopen_ticks, 0, reopen_servers, data);
            return;
        }
    syslog(LOG_INFO, "Reopened tcp server socks\n");
}

} // namespace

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
            // The pending connection would keep the socket readable and the loop busy:
            // close it, and listen again once descriptors may be free.
            syslog(LOG_ERR, "Closing tcp server sock\n");
            sys_remove_fd(fd);
            close(fd);
            server->fd = -1;
            if (!sys_timer_find(reopen_servers, server->parent))
                sys_timer_create(reopen_ticks, 0, reopen_servers, server->parent);
        }
        return;
    }
    gps_service *service = server->parent;
    if (clients_of(*service, *server) >= clients_max) {
        // One line when the server fills up, not one per refused peer.
        if (!server->refusing)
            syslog(LOG_WARNING, "tcp server port %d full (%zu clients), refusing new clients\n",
                   ntohs(server->local.sin_port), clients_max);
        server->refusing = true;
        close(client_fd);
        return;
    }
    server->refusing = false;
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
    client->state = GPS_TCP_CREATED;
    client->flags |= GPS_TARGET_CLIENT;
    client->remote = peer;
    if (const int rc = sys_add_fd(client_fd, gpio_gps_output_reader, client); rc != 0) {
        syslog(LOG_ERR, "Failed to watch tcp client sock: %s\n", strerror(-rc));
        close(client_fd);
        service->targets.pop_front(); // the entry just made for it
    }
}
