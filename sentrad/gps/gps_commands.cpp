// "gps" and "gps_queue". The "gps" reply begins with a fixed prefix followed by a NUL
// byte (the console tool prints the prefix as one string), then the state text.
#include "gps/gps_commands.h"

#include "admin/admin_request.h"
#include "gps/gps_types.h"
#include "gps/ingest.h"
#include "gps/serial.h"
#include "gps/setup_internal.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char prefix[] = "GPS message processing "; // sent with its NUL

std::string start_reading(gps_service *service)
{
    const int fd = gpio_gps_serial_open(service->device.c_str(), service->baudrate);
    if (fd < 0)
        return std::string("start failed: ") + std::strerror(errno) + "\n";
    if (!service->ingest) {
        // The receiver failed to open at start-up: the buffer, queue, FIFOs and drain
        // come now, so the reader never runs without a buffer.
        if (gpio_gps_setup_service(service, fd) != 0) {
            close(fd);
            return std::string("start failed: ") + std::strerror(ENOMEM) + "\n";
        }
        if (service->fd < 0) // the loop refused it (closed and logged)
            return std::string("start failed: ") + std::strerror(ENOMEM) + "\n";
        return "started\n";
    }
    if (const int rc = sys_add_fd(fd, gpio_gps_reader, service); rc != 0) {
        close(fd); // a receiver nobody reads
        syslog(LOG_ERR, "Failed to watch GPS receiver: %s\n", std::strerror(-rc));
        return std::string("start failed: ") + std::strerror(-rc) + "\n";
    }
    service->fd = fd;
    return "started\n";
}

std::string gps_command(gps_service *service, const std::optional<std::string> &argument)
{
    if (!argument)
        return std::string("is ") + (service->fd > 0 ? "on" : "off") + "\n";
    if (*argument == "off") {
        if (service->fd <= 0)
            return "already stopped\n";
        sys_remove_fd(service->fd);
        close(service->fd);
        service->fd = -1;
        return "stopped\n";
    }
    if (*argument == "on")
        return service->fd < 0 ? start_reading(service) : "already started\n";
    return ""; // anything else: the prefix alone
}

} // namespace

void gpio_gps_cmd_gps(void *data)
{
    sys_timer_cancel(gpio_gps_cmd_gps, data);
    auto *request = static_cast<admin_request *>(data);
    std::string reply(prefix, sizeof prefix); // with the NUL
    reply += gps_command(&request->context->gps, request->argument);
    (void)!write(request->reply_fd, reply.data(), reply.size());
    delete request;
}

void gpio_gps_cmd_queue(void *data)
{
    sys_timer_cancel(gpio_gps_cmd_queue, data);
    auto *request = static_cast<admin_request *>(data);
    const gps_ingest *in = request->context->gps.ingest;
    char reply[100];
    int length = std::snprintf(reply, sizeof reply, "Buflen = %d\nQueue len = %d\n",
                               in ? in->fill : 0, in ? static_cast<int>(in->queue.size()) : 0);
    // Messages lost to a full queue since start-up; the line appears once there are any.
    if (in && in->dropped > 0)
        length += std::snprintf(reply + length, sizeof reply - length, "Dropped = %lu\n", in->dropped);
    (void)!write(request->reply_fd, reply, length);
    delete request;
}
