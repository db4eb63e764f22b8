// GPS service set-up at start-up, the restart after a configuration re-read, the outputs
// reopened on request, and the tear-down at termination.
#include "gps/gps.h"

#include "gps/classes.h"
#include "gps/deliver.h"
#include "gps/gps_types.h"
#include "gps/gpsd.h"
#include "gps/gptxt_store.h"
#include "gps/ingest.h"
#include "gps/receiver_power.h"
#include "gps/serial.h"
#include "gps/servers.h"
#include "gps/setup_internal.h"
#include "runtime/loop.h"
#include "ubx/ubx.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace {

constexpr unsigned drain_ticks = 4; // once a second

// Null when the buffer cannot be allocated; the capacity comes from gps_ingest_capacity, so
// bufsize <= 0 gives the default of 512 bytes and no size is below one read.
gps_ingest *create_ingest(int bufsize)
{
    try {
        auto *in = new gps_ingest;
        in->capacity = gps_ingest_capacity(bufsize);
        in->data.resize(in->capacity);
        return in;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void open_sync_pipe(gps_service *service)
{
    if (pipe2(service->sync_pipe, O_CLOEXEC) < 0) {
        // Both ends at -1 mark the pipe as absent, which the closing in gpio_gps_shutdown skips.
        service->sync_pipe[0] = service->sync_pipe[1] = -1;
        syslog(LOG_ERR, "Creating pipe for clock sync failed\n");
        return;
    }
    // The drain must never wait for the clock: a burst of RMC sentences larger than the
    // pipe simply loses the oldest ones for time keeping, which only needs the newest.
    fcntl(service->sync_pipe[1], F_SETFL, O_NONBLOCK);
    if (const int rc = sys_add_fd(service->sync_pipe[0], gpio_gps_timesync_read, service); rc != 0) {
        syslog(LOG_ERR, "Failed to watch pipe for clock sync: %s\n", strerror(-rc));
        close(service->sync_pipe[0]);
        close(service->sync_pipe[1]);
        service->sync_pipe[0] = service->sync_pipe[1] = -1;
    }
}

void close_fd(int &fd)
{
    // Descriptor 0 is never closed, and the variable ends at -1 either way, so a second call does
    // nothing.
    if (fd > 0)
        close(fd);
    fd = -1;
}

} // namespace

int gpio_gps_setup_service(gps_service *service, int fd)
{
    gps_ingest *in = create_ingest(service->bufsize);
    // Classes are only created once the ingest exists; a failure of either deletes the ingest and
    // leaves service->ingest and service->classes untouched.
    gps_class *classes = in ? gpio_gps_classes_create() : nullptr;
    if (!classes) {
        delete in;
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_setup_gps");
        return -1;
    }
    if (service->bufsize > 0)
        syslog(LOG_DEBUG, "GPS Buffer size: %d\n", in->capacity);
    service->ingest = in;
    service->classes = classes;
    gpio_gps_classes_open(classes);
    if (service->assist_now)
        ubx_assist_start(service);
    gpio_gps_gpsd_start(service);
    // A receiver the loop refuses is closed, but the set-up goes on and still returns 0.
    if (const int rc = sys_add_fd(fd, gpio_gps_reader, service); rc != 0) {
        syslog(LOG_ERR, "Failed to watch GPS receiver: %s\n", strerror(-rc));
        close(fd); // "gps on" opens it again
        service->fd = -1;
    } else {
        service->fd = fd;
    }
    open_sync_pipe(service);
    sys_timer_create(drain_ticks, drain_ticks, gps_drain, service);
    gpio_gptxt_writeout_arm(service);
    return 0;
}

// Power-cycles the receiver when start is set, opens the outputs, then the receiver and its
// service, and the servers in every case. A receiver that cannot be opened still gives 0; only an
// out-of-memory set-up gives -1.
int gpio_setup_gps(gps_service *service)
{
    if (service->start)
        gpio_gps_receiver_power(service);
    gpio_gps_open_targets(service);
    const int fd = gpio_gps_serial_open(service->device.c_str(), service->baudrate);
    int result = 0;
    if (fd < 0) {
        service->fd = -1;
        syslog(LOG_ERR, "Opening GPS receiver failed\n");
    } else if (gpio_gps_setup_service(service, fd) != 0) {
        // gpio_gps_setup_service leaves the receiver open when it fails, so it is closed here.
        close(fd);
        service->fd = -1;
        result = -1;
    }
    gpio_gps_open_servers(service);
    return result;
}

void gpio_gps_restart(gps_service *service)
{
    // gpsd was stopped before the re-read; it comes back with the new settings.
    if (service->ingest) {
        // Only a service whose set-up succeeded has an ingest, so nothing restarts after a failed
        // start.
        gpio_gps_gpsd_start(service);
        gpio_gptxt_writeout_reread(service);
    }
}

void gpio_gps_shutdown(gps_service *service)
{
    // Clients stop first, so that no retry of a pending tail runs on the descriptors closed below.
    gpio_gps_clients_stop(service);
    for (auto *list : {&service->targets, &service->servers}) {
        for (auto &target : *list)
            gpio_gps_target_close(&target);
        list->clear();
    }
    gpio_gptxt_writeout_stop(service);
    service->gptxt.reset();
    // The receiver and the pipe's read end leave the loop before they are closed, so the loop is
    // not left watching a closed descriptor.
    if (service->fd > 0)
        sys_remove_fd(service->fd);
    close_fd(service->fd);
    if (service->sync_pipe[0] > 0)
        sys_remove_fd(service->sync_pipe[0]);
    close_fd(service->sync_pipe[0]);
    close_fd(service->sync_pipe[1]);
    // The drain timer is cancelled before the classes and the ingest it works on are freed.
    sys_timer_cancel(gps_drain, service);
    gpio_gps_classes_free(service->classes);
    service->classes = nullptr;
    delete service->ingest;
    service->ingest = nullptr;
}

void gpio_gps_reopen_outputs(gps_service *service)
{
    // Logs the table through descriptor 0 before anything is closed. UDP, serial and file outputs
    // are closed with fd 0 so that the reopen opens them again; connected TCP targets are only
    // marked closing.
    gpio_gps_list_connections(service, 0);
    for (auto &target : service->targets) {
        if (target.flags & (GPS_TARGET_UDP | GPS_TARGET_SERIAL | GPS_TARGET_FILE))
            gpio_gps_target_close(&target);
        else if ((target.flags & GPS_TARGET_TCP) && target.state == GPS_TCP_CONNECTED)
            target.state = GPS_TCP_CLOSING;
    }
}
