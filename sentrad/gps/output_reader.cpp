// Data received on socket outputs.
#include "gps/output_reader.h"

#include "gps/gps.h"
#include "gps/gps_types.h"
#include "gps/tcp_target.h"
#include "runtime/loop.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int receive_max = 1500;

// The output belongs to the I/O part of the daemon, which installs its switch at set-up;
// until then (or in a program built without it) an OUTPUT line is refused aloud.
void no_output_switch(int on)
{
    syslog(LOG_ERR, "OUTPUT 0:%d: no output switch installed\n", on);
}

// "OUTPUT 0:1" on, "OUTPUT 0:0" off; any other text after "OUTPUT " is ignored.
void output_line(const char *data)
{
    const char *p = data + 7;
    if (p[0] != '0' || p[1] != ':')
        return;
    if (p[2] == '0')
        gpio_gps_output_switch(0);
    else if (p[2] == '1')
        gpio_gps_output_switch(1);
}

// The peer ended the connection: close it as a failed write would.
void peer_closed(gps_target *output)
{
    if (output->flags & GPS_TARGET_CLIENT) {
        sys_remove_fd(output->fd);
        close(output->fd);
        output->fd = -1;
    } else {
        gpio_gps_tcp_close(output);
    }
}

} // namespace

int (*gpio_gps_control_hook)(gps_target *, char *, int) = nullptr;
void (*gpio_gps_output_switch)(int on) = no_output_switch;

void gpio_gps_output_reader(int fd, void *data)
{
    auto *output = static_cast<gps_target *>(data);
    if (output->fd < 1 || output->fd != fd)
        return;
    char buffer[receive_max + 1];
    sockaddr_in sender{};
    socklen_t size = sizeof sender;
    const ssize_t n = recvfrom(fd, buffer, receive_max, 0, reinterpret_cast<sockaddr *>(&sender), &size);
    const bool stream = output->kind() == GPS_TARGET_TCP;
    if (n < 0) {
        if (stream && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            peer_closed(output);
        return;
    }
    if (n == 0) {
        if (stream)
            peer_closed(output);
        return;
    }
    if (!stream && size == sizeof sender && sender.sin_family == AF_INET)
        output->remote = sender; // a UDP target keeps the sender's address
    buffer[n] = 0;
    const int length = static_cast<int>(n);

    if (std::strncmp(buffer, "OUTPUT ", 7) == 0) {
        output_line(buffer);
        return;
    }
    if ((output->flags & GPS_TARGET_CONTROL) && gpio_gps_control_hook &&
        gpio_gps_control_hook(output, buffer, length))
        return;
    if (output->flags & GPS_TARGET_TO_RECEIVER) {
        const int receiver = output->parent ? output->parent->fd : -1;
        if (receiver > 0 && write(receiver, buffer, length) < 0) {
            // a receiver that cannot take the bytes drops them, as the write-through did
        }
    }
}
