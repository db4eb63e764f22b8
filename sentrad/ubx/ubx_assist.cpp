// AssistNow: the almanac-plus data file goes to the receiver as AID-ALP messages of at
// most 640 bytes, each one only after the receiver accepted the one before; a one-byte
// AID-ALP message marks the end. A receiver that stops answering leaves the transfer to
// the 9 s watchdog, which closes the file without a word.
#include "ubx/ubx.h"

#include "gps/gps_types.h"
#include "runtime/loop.h"
#include "ubx/ubx_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned watchdog_ticks = 36; // 9 s
constexpr std::size_t chunk_max = 640;
constexpr unsigned char class_aid = 0x0B, id_alp = 0x50;

// A text of the transfer (formatted into 100 bytes): to the log and to the requester.
void report(ubx_state &state, int priority, const char *text)
{
    syslog(priority, "%s", text);
    if (state.assist_client > 0)
        (void)!write(state.assist_client, text, std::strlen(text));
}

void close_client(ubx_state &state)
{
    if (state.assist_client > 0)
        close(state.assist_client);
    state.assist_client = 0;
}

void send_chunk(void *data);

// Ends the transfer: file, timers and our copy of the requester's descriptor.
void stop(gps_service *service)
{
    ubx_state &state = service->ubx;
    if (state.assist_file >= 0)
        close(state.assist_file);
    state.assist_file = -1;
    sys_timer_delete(state.assist_watchdog);
    state.assist_watchdog = nullptr;
    sys_timer_cancel(send_chunk, service);
    close_client(state);
}

void watchdog(void *data) { stop(static_cast<gps_service *>(data)); }

void send_chunk(void *data)
{
    sys_timer_cancel(send_chunk, data);
    auto *service = static_cast<gps_service *>(data);
    ubx_state &state = service->ubx;
    if (state.assist_file < 0)
        return;
    unsigned char chunk[chunk_max];
    ssize_t n = read(state.assist_file, chunk, sizeof chunk);
    if (n <= 0) {
        chunk[0] = 0;
        n = 1;
        state.assist_end = true;
    }
    sys_timer_restart(state.assist_watchdog);
    ubx_send(service, class_aid, id_alp, chunk, static_cast<std::size_t>(n));
}

} // namespace

void ubx_assist_start(gps_service *service) { ubx_assist_start_for(service, 0); }

void ubx_assist_start_for(gps_service *service, int client)
{
    ubx_state &state = service->ubx;
    stop(service); // a new start replaces a transfer still running
    if (client > 0) {
        // Our own copy: the requester may hang up and its number be reused meanwhile.
        state.assist_client = fcntl(client, F_DUPFD_CLOEXEC, 3);
        if (state.assist_client < 0)
            state.assist_client = 0;
    }
    const char *path = service->assist_now ? service->assist_now->c_str() : "";
    // Never wait at the open: a FIFO or a device under that name is refused below.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        char text[100];
        std::snprintf(text, sizeof text, "ERROR: AssistNow file '%s' not readable\n", path);
        report(state, LOG_ERR, text);
        close_client(state);
        return;
    }
    state.assist_file = fd;
    state.assist_end = false;
    char text[100];
    std::snprintf(text, sizeof text, "INFO: Starting AssistNow transfer: %s (%ld bytes)\n", path,
                  static_cast<long>(st.st_size));
    report(state, LOG_INFO, text);
    state.assist_watchdog = sys_timer_create(watchdog_ticks, 0, watchdog, service);
    if (!state.assist_watchdog || !sys_timer_create(0, 0, send_chunk, service)) {
        syslog(LOG_ERR, "Out of memory: %s\n", "ubx_assist_start");
        stop(service);
    }
}

void ubx_assist_answer(gps_service *service, int accepted)
{
    ubx_state &state = service->ubx;
    if (state.assist_file < 0)
        return; // no transfer of ours: nothing to go on with
    if (!accepted) {
        state.assist_end = false;
        report(state, LOG_ERR, "ERROR: AssistNow transfer failed\n");
        stop(service);
        return;
    }
    if (!state.assist_end) {
        sys_timer_cancel(send_chunk, service);
        if (!sys_timer_create(0, 0, send_chunk, service))
            syslog(LOG_ERR, "Out of memory: %s\n", "ubx_assist_answer");
        return;
    }
    report(state, LOG_INFO, "INFO: AssistNow: transfer successfully finished\n");
    stop(service);
}

void gpio_ubx_assist_stop(gps_service *service) { stop(service); }
