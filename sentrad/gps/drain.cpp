// The once-a-second drain of the GPS queue: every message goes, in this order, to the
// time-sync pipe (RMC only), to the class FIFOs and to the outputs.
#include "gps/classes.h"
#include "gps/deliver.h"
#include "gps/gps_types.h"
#include "gps/ingest.h"
#include "gps/servers.h"

#include <syslog.h>
#include <unistd.h>

#include <cstddef>

void gps_drain(void *data)
{
    auto *service = static_cast<gps_service *>(data);
    gps_ingest *in = service->ingest;
    if (!in)
        return;
    if (in->dropped_drain > 0) {
        syslog(LOG_WARNING, "GPS queue full (%ld bytes), %lu messages dropped\n",
               gps_queue_limit(service), in->dropped_drain);
        in->dropped_drain = 0;
    }
    in->stray_open = false; // what is queued now leaves with this drain
    // Client writes are held to the end of the drain (see servers.h), so the queue is
    // emptied only then.
    gpio_gps_clients_hold(service, &in->queue);
    std::size_t index = 0;
    for (; index < in->queue.size(); ++index) {
        const std::string &message = in->queue[index];
        const char *bytes = message.data();
        const int length = static_cast<int>(message.size());
        // Writes to the pipe and the FIFOs are single non-blocking writes whose result
        // does not matter: a reader that is absent or slow loses the message.
        if (service->sync_pipe[1] > 0 && gps_message_matches(bytes, length, "$G?RMC", 6))
            (void)!write(service->sync_pipe[1], bytes, length);
        if (service->classes)
            gpio_gps_classes_write(service->classes, bytes, length);
        gpio_gps_clients_offer(index);
        gpio_gps_deliver(service, bytes, length);
    }
    gpio_gps_clients_flush();
    for (std::size_t i = 0; i < index; ++i)
        in->queued_bytes -= static_cast<long>(in->queue[i].size()) + GPS_MESSAGE_OVERHEAD;
    in->queue.erase(in->queue.begin(), in->queue.begin() + static_cast<std::ptrdiff_t>(index));
}
