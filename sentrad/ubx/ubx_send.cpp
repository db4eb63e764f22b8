// Writing frames to the receiver and the list of configuration messages that wait for
// its acknowledgement. An unanswered message is sent again every 5 s; after the first
// send and six resends it is given up.
#include "ubx/ubx.h"

#include "gps/gps_types.h"
#include "runtime/loop.h"
#include "ubx/ubx_internal.h"

#include <syslog.h>
#include <unistd.h>

#include <new>
#include <vector>

namespace {

// 5 s. A timer made between two ticks fires 20 to 21 ticks later; one made by the
// expiry itself, right on a tick, takes 19 to land 5 s after the send before.
constexpr unsigned resend_ticks = 20;
constexpr unsigned resend_ticks_on_tick = 19;
constexpr int max_resends = 6;
constexpr unsigned char class_cfg = 0x06;

bool tracked(unsigned char cls, unsigned char id) { return cls == class_cfg || id == 0x13; }

void write_frame(gps_service *service, unsigned char cls, unsigned char id, const unsigned char *payload,
                 std::size_t length)
{
    if (service->fd <= 0)
        return;
    std::vector<unsigned char> frame;
    try {
        frame.reserve(length + 8);
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "Out of memory: %s\n", "ubx_send");
        return;
    }
    frame = {0xB5, 0x62, cls, id, static_cast<unsigned char>(length & 0xFF),
             static_cast<unsigned char>(length >> 8)};
    frame.insert(frame.end(), payload, payload + length);
    unsigned char a = 0, b = 0;
    for (std::size_t i = 2; i < frame.size(); ++i) {
        a += frame[i];
        b += a;
    }
    frame.push_back(a);
    frame.push_back(b);
    // One write keeps the frame in one piece on the line; a receiver that cannot take
    // it now loses it, and the resend timer covers configuration messages.
    (void)!write(service->fd, frame.data(), frame.size());
}

void remove_entry(ubx_state &state, std::list<ubx_pending>::iterator entry)
{
    sys_timer_delete(entry->timer);
    state.pending.erase(entry);
}

std::list<ubx_pending>::iterator find_entry(ubx_state &state, const ubx_pending *entry)
{
    for (auto it = state.pending.begin(); it != state.pending.end(); ++it)
        if (&*it == entry)
            return it;
    return state.pending.end();
}

void resend_step(ubx_pending *entry, bool on_tick);

void resend_timer(void *data) { resend_step(static_cast<ubx_pending *>(data), true); }

// Timer expiry (on_tick) or a negative acknowledgement.
void resend_step(ubx_pending *entry, bool on_tick)
{
    gps_service *service = entry->service;
    ubx_state &state = service->ubx;
    const auto it = find_entry(state, entry);
    if (it == state.pending.end())
        return;
    if (entry->resends < max_resends) {
        ++entry->resends;
        syslog(LOG_DEBUG, "UBX message resend (id %d)\n", entry->id);
        write_frame(service, entry->cls, entry->id, entry->payload.data(), entry->payload.size());
        sys_timer_delete(entry->timer);
        entry->timer = sys_timer_create(on_tick ? resend_ticks_on_tick : resend_ticks, 0, resend_timer, entry);
        if (!entry->timer) {
            syslog(LOG_ERR, "Out of memory: %s\n", "gpio_ubx_list_add");
            state.pending.erase(it);
        }
        return;
    }
    syslog(LOG_DEBUG, "UBX msg count reached (id %d)\n", entry->id);
    remove_entry(state, it);
}

void add_entry(gps_service *service, unsigned char cls, unsigned char id, const unsigned char *payload,
               std::size_t length)
{
    ubx_state &state = service->ubx;
    if (state.pending.size() >= UBX_PENDING_MAX) {
        // A receiver that never answers must not let commands pile up without end.
        syslog(LOG_DEBUG, "UBX msg count reached (id %d)\n", state.pending.front().id);
        remove_entry(state, state.pending.begin());
    }
    try {
        ubx_pending &entry = state.pending.emplace_back();
        entry.service = service;
        entry.payload.assign(payload, payload + length);
        entry.cls = cls;
        entry.id = id;
        entry.timer = sys_timer_create(resend_ticks, 0, resend_timer, &entry);
        if (!entry.timer) {
            state.pending.pop_back();
            syslog(LOG_ERR, "Out of memory: %s\n", "gpio_ubx_list_add");
        }
    } catch (const std::bad_alloc &) {
        if (!state.pending.empty() && !state.pending.back().timer)
            state.pending.pop_back();
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_ubx_list_add");
    }
}

} // namespace

int ubx_send(gps_service *service, unsigned char cls, unsigned char id, const unsigned char *payload,
             std::size_t length)
{
    if (length > 0xFFFF)
        return -1;
    if (tracked(cls, id))
        add_entry(service, cls, id, payload, length);
    write_frame(service, cls, id, payload, length);
    return 0;
}

std::size_t ubx_pending_count(const gps_service *service) { return service->ubx.pending.size(); }

// An ACK-ACK (acked) or ACK-NAK for message id `id`: true when a pending entry took it.
bool ubx_pending_answer(gps_service *service, unsigned char id, bool acked)
{
    ubx_state &state = service->ubx;
    for (auto it = state.pending.begin(); it != state.pending.end(); ++it) {
        if (it->id != id)
            continue;
        if (acked) {
            syslog(LOG_DEBUG, "UBX CFG msg acked (id = %d)\n", id);
            remove_entry(state, it);
        } else {
            syslog(LOG_DEBUG, "UBX CFG msg not acked (id = %d)\n", id);
            resend_step(&*it, false);
        }
        return true;
    }
    return false;
}

void gpio_ubx_pending_clear(gps_service *service)
{
    ubx_state &state = service->ubx;
    while (!state.pending.empty())
        remove_entry(state, state.pending.begin());
}
