// The receiver stream cutter: bytes as the receiver line delivers them, in reads of any
// size the reader may ask for, into a buffer of any configured size. No byte is lost or
// reordered: the queued messages, with the UBX frames the engine kept for itself put back
// where they came, followed by what the buffer still holds, are the input. The queue's
// account of its memory is exact and stays within its limit; no message outgrows the
// buffer.
#include "fuzz_check.h"

#include "gps/gps_types.h"
#include "gps/ingest.h"
#include "ubx/ubx.h"

#include <cstring>

namespace {

struct kept_frame {
    std::size_t offset; // queued bytes before it
    std::string bytes;
};
std::vector<kept_frame> kept;
gps_ingest *current = nullptr;

std::size_t queued_so_far()
{
    std::size_t n = 0;
    for (const std::string &m : current->queue)
        n += m.size();
    return n;
}

} // namespace

// The UBX engine: keeps a frame when the low bit of its class says so.
int ubx_handle_frame(gps_service *, const unsigned char *frame)
{
    const std::size_t length = 8 + (frame[4] | frame[5] << 8);
    FUZZ_CHECK(frame[0] == 0xB5 && frame[1] == 0x62);
    FUZZ_CHECK(length <= static_cast<std::size_t>(current->capacity));
    // The frame is at the front of the buffer: everything before it is queued already.
    FUZZ_CHECK(reinterpret_cast<const char *>(frame) == current->data.data());
    if ((frame[2] & 1) == 0)
        return 1;
    kept.push_back({queued_so_far(), std::string(reinterpret_cast<const char *>(frame), length)});
    return 0;
}

// Only a service with a GPTXT file offers messages to its store; this one has none.
void gpio_gps_gptxt_add(gps_service *, const char *, int)
{
    FUZZ_CHECK(!"the GPTXT store is not configured here");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in(data, size);
    static const int bufsizes[] = {0, 1, 120, 121, 200, 512, 1024, 4096};
    const unsigned setup = in.byte();
    gps_service service;
    service.bufsize = bufsizes[setup & 7];
    const bool tight = setup & 8; // a queue limit the input can reach
    service.queue_limit = tight ? 64 + 8 * in.byte() : 0;
    gps_ingest ingest;
    ingest.capacity = gps_ingest_capacity(service.bufsize);
    ingest.data.resize(static_cast<std::size_t>(ingest.capacity));
    service.ingest = &ingest;
    current = &ingest;
    kept.clear();

    std::string fed;
    while (in.left() > 0) {
        const int most = gps_ingest_read_size(ingest);
        FUZZ_CHECK(most >= 1 && most <= GPS_READ_MAX);
        const std::string chunk = in.take(1 + in.byte() % static_cast<unsigned>(most));
        if (chunk.empty())
            break;
        gpio_gps_ingest_bytes(&service, chunk.data(), static_cast<int>(chunk.size()));
        fed += chunk;
        FUZZ_CHECK(ingest.fill >= 0 && ingest.fill <= ingest.capacity);
    }

    long account = 0;
    for (const std::string &m : ingest.queue) {
        FUZZ_CHECK(m.size() <= static_cast<std::size_t>(ingest.capacity));
        account += static_cast<long>(m.size()) + GPS_MESSAGE_OVERHEAD;
    }
    FUZZ_CHECK(ingest.queued_bytes == account);
    FUZZ_CHECK(ingest.queued_bytes <= gps_queue_limit(&service));
    FUZZ_CHECK(ingest.dropped == ingest.dropped_drain);
    if (ingest.dropped > 0) {
        FUZZ_CHECK(tight);
        return 0; // dropped messages are counted, not kept
    }
    // Reassemble the stream.
    std::string stream;
    std::size_t at = 0;
    std::string queued;
    for (const std::string &m : ingest.queue)
        queued += m;
    for (const kept_frame &k : kept) {
        FUZZ_CHECK(k.offset >= at && k.offset <= queued.size());
        stream.append(queued, at, k.offset - at);
        stream += k.bytes;
        at = k.offset;
    }
    stream.append(queued, at, std::string::npos);
    stream.append(ingest.data.data(), static_cast<std::size_t>(ingest.fill));
    FUZZ_CHECK(stream == fed);
    return 0;
}
