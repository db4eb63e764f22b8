// Examination of every UBX frame the receiver sends, before it enters the message queue.
// Answers that only the engine asked for (acknowledgements of its own configuration
// messages, CFG-MSG rate answers, AssistNow answers) are consumed; everything else goes
// on to the outputs. The payload comes from the receiver: every field is read only when
// the frame's length covers it, and a frame too short to parse is forwarded untouched.
#include "ubx/ubx.h"

#include "gps/gps_types.h"
#include "kvf_filter.h"
#include "ubx/ubx_internal.h"

#include <syslog.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>

namespace {

enum { forward = 1, consumed = 0 };

uint32_t u32_at(const unsigned char *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The zero-terminated text at `offset`, when its terminator lies inside the payload.
// Anything but printable ASCII becomes '?': these texts end up in admin replies.
std::optional<std::string> text_at(const unsigned char *payload, std::size_t length, std::size_t offset)
{
    if (offset >= length)
        return std::nullopt;
    const void *end = std::memchr(payload + offset, 0, length - offset);
    if (!end)
        return std::nullopt;
    std::string text(reinterpret_cast<const char *>(payload + offset),
                     static_cast<const unsigned char *>(end) - (payload + offset));
    for (char &c : text)
        if (c < 0x20 || c > 0x7E)
            c = '?';
    return text;
}

// MON-VER: software version at 0, hardware at 30, the first extension (ROM) at 40.
void store_versions(ubx_state &state, const unsigned char *payload, std::size_t length)
{
    try {
        std::optional<std::string> sw = text_at(payload, length, 0);
        if (!sw)
            return; // not a version answer we can read: keep what we had
        std::optional<std::string> hw = length > 30 ? text_at(payload, length, 30) : std::nullopt;
        std::optional<std::string> rom = length > 40 ? text_at(payload, length, 40) : std::nullopt;
        state.sw_version = std::move(sw);
        state.hw_version = std::move(hw);
        state.rom_version = std::move(rom);
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_ubx_parse_version");
    }
}

int cfg_msg_answer(ubx_state &state, const unsigned char *payload, std::size_t length)
{
    if (length < 4)
        return forward;
    if (payload[1] < UBX_NMEA_NAMES) {
        if (!state.rates) {
            state.rates.emplace();
            for (ubx_rate_answer &entry : *state.rates)
                entry.fill(0xFF);
        }
        std::memcpy((*state.rates)[payload[1]].data(), payload, 4);
    }
    return consumed;
}

} // namespace

int ubx_handle_frame(gps_service *service, const unsigned char *frame)
{
    const unsigned char cls = frame[2], id = frame[3];
    const std::size_t length = frame[4] | frame[5] << 8;
    const unsigned char *payload = frame + 6;
    ubx_state &state = service->ubx;

    switch (cls) {
    case 0x01: // NAV
        if (id == 0x09 && length >= 16) // NAV-ODO: trip and total distance in metres
            kvf_odoset(u32_at(payload + 8), u32_at(payload + 12));
        if (id == 0x40)
            return ubx_dr_frame(service, frame, length);
        return forward;
    case 0x05: // ACK-NAK (0x00), ACK-ACK (0x01)
        if (id > 0x01 || length < 2)
            return forward;
        return ubx_pending_answer(service, payload[1], id == 0x01) ? consumed : forward;
    case 0x06: // CFG
        if (id == 0x01)
            return cfg_msg_answer(state, payload, length);
        if (id == 0x12)
            return ubx_dr_frame(service, frame, length);
        return forward;
    case 0x0A: // MON
        if (id == 0x04)
            store_versions(state, payload, length);
        return forward;
    case 0x0B: // AID
        if (id != 0x50 || length < 1)
            return forward;
        ubx_assist_answer(service, payload[0]);
        return consumed;
    case 0x10: // ESF
        return ubx_dr_frame(service, frame, length);
    default:
        return forward;
    }
}
