// Opening and closing the GPS outputs, the 5 s reopen of closed ones, and the plain
// one-write delivery to UDP peers, serial lines and files.
#include "gps/targets.h"

#include "gps/deliver.h"
#include "gps/file_target.h"
#include "gps/gps.h"
#include "gps/gps_types.h"
#include "gps/output_reader.h"
#include "gps/serial.h"
#include "gps/tcp_target.h"
#include "runtime/loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr unsigned reopen_ticks = 20; // 5 s

int (*clock_source)() = nullptr;

int socket_type(const gps_target *target)
{
    switch (target->kind()) {
    case GPS_TARGET_TCP: return SOCK_STREAM;
    case GPS_TARGET_UDP: return SOCK_DGRAM;
    default: return -1;
    }
}

void set_option(int fd, int level, int name)
{
    const int on = 1;
    setsockopt(fd, level, name, &on, sizeof on);
}

// One-shot: the flag lets the next closed output schedule the following reopen.
void reopen_timer(void *data)
{
    auto *service = static_cast<gps_service *>(data);
    sys_timer_cancel(reopen_timer, data);
    service->reopen_scheduled = false;
    gpio_gps_open_targets(service);
}

void open_udp(gps_target &target)
{
    const int fd = gpio_gps_target_socket(&target);
    if (fd < 0)
        return;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&target.remote), sizeof target.remote) < 0) {
        syslog(LOG_ERR, "Failed to connect to '%s': %m\n", inet_ntoa(target.remote.sin_addr));
        close(fd);
        return;
    }
    if (const int rc = sys_add_fd(fd, gpio_gps_output_reader, &target); rc != 0) {
        syslog(LOG_ERR, "Failed to watch socket for '%s': %s\n", inet_ntoa(target.remote.sin_addr),
               strerror(-rc));
        close(fd);
        return; // tried again with the next reopen
    }
    target.fd = fd;
}

void open_tcp(gps_target &target)
{
    const int fd = gpio_gps_target_socket(&target);
    if (fd < 0)
        return;
    target.fd = fd;
    target.state = gpio_gps_tcp_nonblocking(fd) ? GPS_TCP_NONBLOCKING : GPS_TCP_CREATED;
}

} // namespace

int gpio_gps_now()
{
    if (clock_source)
        return clock_source();
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int>(now.tv_sec);
}

void gpio_gps_set_clock(int (*now)()) { clock_source = now; }

int gpio_gps_target_socket(gps_target *target)
{
    const int type = socket_type(target);
    if (type < 0)
        return -1;
    const char *remote = inet_ntoa(target->remote.sin_addr);
    const int remote_port = ntohs(target->remote.sin_port);
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        syslog(LOG_ERR, "Creating socket for target %s:%d failed: %m\n", remote, remote_port);
        return -1;
    }
    if (fd == 0) {
        // 0 means "closed" in the output records: take another number.
        const int again = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        close(fd);
        if (again < 0) {
            syslog(LOG_ERR, "Creating 2nd socket for target %s:%d failed: %m\n",
                   inet_ntoa(target->remote.sin_addr), remote_port);
            return -1;
        }
        fd = again;
    }
    if (type == SOCK_STREAM) {
        set_option(fd, SOL_SOCKET, SO_REUSEADDR);
        set_option(fd, IPPROTO_TCP, TCP_NODELAY);
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&target->local), sizeof target->local) < 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        syslog(LOG_ERR, "Binding to socket %s:%d (%s) failed: %m\n", inet_ntoa(target->local.sin_addr),
               ntohs(target->local.sin_port), type == SOCK_STREAM ? "tcp" : "udp");
        return -1;
    }
    return fd;
}

void gpio_gps_open_targets(gps_service *service)
{
    service->outputs_started = true;
    for (auto &target : service->targets) {
        if (target.fd > 0 || (target.flags & GPS_TARGET_CLIENT))
            continue; // a failed client waits for its removal by the drain
        switch (target.kind()) {
        case GPS_TARGET_FILE:
            if (gpio_gps_file_open(&target) < 0)
                target.fd = 0;
            gpio_gps_rotation_arm(service);
            break;
        case GPS_TARGET_SERIAL: {
            const int fd = gpio_gps_serial_open(target.path.c_str(), target.speed);
            target.fd = fd > 0 ? fd : 0;
            break;
        }
        case GPS_TARGET_UDP:
            target.fd = 0;
            open_udp(target);
            break;
        case GPS_TARGET_TCP:
            target.fd = 0;
            open_tcp(target);
            break;
        default:
            break;
        }
    }
}

// Serial lines, files, UDP servers and TCP targets still connecting are written to but
// never read: they were never registered with the loop.
void gpio_gps_target_close(gps_target *target)
{
    if (target->fd > 0) {
        if (sys_fd_registered(target->fd))
            sys_remove_fd(target->fd);
        close(target->fd);
    }
    // A client's connection cannot come back: its entry goes with the next delivery.
    target->fd = (target->flags & GPS_TARGET_CLIENT) ? -1 : 0;
    std::string().swap(target->pending);
    target->pending_sent = 0;
    if (target->kind() == GPS_TARGET_TCP && !(target->flags & GPS_TARGET_CLIENT)) {
        target->state = GPS_TCP_CLOSED;
        target->flags &= ~GPS_TARGET_INIT_SENT;
    }
    // The control reply pipe stays with the record (gpio_gps_target_release closes it): a
    // TSCTL command dispatched before the close still writes its reply there, and must
    // never find its descriptor number taken by the reopened connection.
}

void gpio_gps_target_release(gps_target *target)
{
    if (target->fd > 0) {
        if (sys_fd_registered(target->fd))
            sys_remove_fd(target->fd);
        close(target->fd);
        target->fd = 0;
    }
    for (int &end : target->control_pipe) {
        if (end > 0) {
            if (sys_fd_registered(end))
                sys_remove_fd(end);
            close(end);
        }
        end = 0;
    }
}

void gpio_gps_schedule_reopen(gps_service *service)
{
    if (service->reopen_scheduled)
        return;
    service->reopen_scheduled = true;
    if (!sys_timer_create(reopen_ticks, 0, reopen_timer, service))
        service->reopen_scheduled = false;
}

void gpio_gps_target_write(gps_target *target, const char *data, int length)
{
    if (target->kind() == GPS_TARGET_TCP) {
        gpio_gps_tcp_send(target, data, length);
        return;
    }
    const ssize_t written = write(target->fd, data, length);
    if (written > 0 && written < length && target->kind() == GPS_TARGET_FILE) {
        // The file system is full and took part of the message: cut that part off again,
        // so that the file holds whole sentences when writing goes on after the reopen.
        struct stat info{};
        if (fstat(target->fd, &info) == 0 && info.st_size >= written)
            (void)!ftruncate(target->fd, info.st_size - written);
    }
    if (written < 0 || (written < length && target->kind() == GPS_TARGET_FILE)) {
        // Reopened 5 s after the next delivery finds it closed.
        if (target->kind() == GPS_TARGET_UDP)
            sys_remove_fd(target->fd);
        close(target->fd);
        target->fd = 0;
    }
}

// The start-up read comes before the event loop exists: the set-up opens the outputs
// then. Every later read reopens them at once.
void gpio_gps_reinit(gps_service *service)
{
    if (!service->outputs_started)
        return;
    gpio_gps_open_targets(service);
    gpio_gps_open_servers(service);
}
