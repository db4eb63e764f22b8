// Delivery of one message from the GPS queue to every output, in list order. Kept
// alone in its file: the ingest's unit tests put their own recorder in its place.
#include "gps/deliver.h"

#include "gps/gps_types.h"
#include "gps/servers.h"
#include "gps/targets.h"
#include "kvf_filter.h"

void gpio_gps_deliver(gps_service *service, const char *data, int length)
{
    auto &list = service->targets;
    for (auto it = list.begin(); it != list.end();) {
        gps_target &target = *it;
        const unsigned kind = target.kind();
        if (target.fd == 0 && (kind == GPS_TARGET_UDP || kind == GPS_TARGET_SERIAL || kind == GPS_TARGET_FILE)) {
            gpio_gps_schedule_reopen(service);
            ++it;
            continue;
        }
        if (target.fd < 0) {
            // A failed client (or an output that could not be opened): gone for good.
            gpio_gps_target_release(&target);
            it = list.erase(it);
            continue;
        }
        const char *chain = target.identifier ? target.identifier->c_str() : nullptr;
        if (!chain || kvf_filter(data, length, chain)) {
            if (target.flags & GPS_TARGET_CLIENT)
                gpio_gps_client_write(&target, data, length);
            else
                gpio_gps_target_write(&target, data, length);
        }
        ++it;
    }
}
