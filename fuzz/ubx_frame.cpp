// Every UBX frame from the receiver passes the engine's examination before the queue.
// Each frame sits in a buffer of exactly its own size (any read past it is a fault); the
// engine keeps only the answers meant for it and forwards everything else; what it
// writes back to the receiver (resends, answers of its own) are whole frames with good
// checksums; the texts it keeps for admin replies are printable; the messages waiting
// for an acknowledgement stay within their bound.
#include "fuzz_check.h"
#include "fuzz_loop.h"

#include "gps/gps_types.h"
#include "runtime/loop.h"
#include "ubx/ubx.h"
#include "ubx/ubx_internal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int receiver[2] = {-1, -1}; // [0] the engine writes here, [1] the harness reads

std::vector<unsigned char> frame_of(unsigned char cls, unsigned char id, const std::string &payload)
{
    std::vector<unsigned char> f = {0xB5, 0x62, cls, id, static_cast<unsigned char>(payload.size() & 0xFF),
                                    static_cast<unsigned char>(payload.size() >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    unsigned char a = 0, b = 0;
    for (std::size_t i = 2; i < f.size(); ++i) {
        a = static_cast<unsigned char>(a + f[i]);
        b = static_cast<unsigned char>(b + a);
    }
    f.push_back(a);
    f.push_back(b);
    return f;
}

// Everything the engine wrote to the receiver so far: a sequence of whole frames.
void check_written()
{
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = read(receiver[1], chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < out.size();) {
        FUZZ_CHECK(out.size() - at >= 8);
        const auto *f = reinterpret_cast<const unsigned char *>(out.data() + at);
        FUZZ_CHECK(f[0] == 0xB5 && f[1] == 0x62);
        const std::size_t length = 8 + (f[4] | f[5] << 8);
        FUZZ_CHECK(out.size() - at >= length);
        const std::vector<unsigned char> again =
            frame_of(f[2], f[3], std::string(reinterpret_cast<const char *>(f + 6), length - 8));
        FUZZ_CHECK(std::equal(again.begin(), again.end(), f));
        at += length;
    }
}

bool printable(const std::optional<std::string> &text) { return !text || fuzz_no_controls(*text); }

int restarts = 0;
void restart(gps_service *, const char *level)
{
    FUZZ_CHECK(std::string(level) == "hot" || std::string(level) == "warm" || std::string(level) == "cold");
    ++restarts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = [] {
        return sys_init_timers_manual() == 0 &&
               socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, receiver) == 0;
    }();
    FUZZ_CHECK(ready);
    fuzz_input in(data, size);
    gps_service service;
    gpio_ubx_init(&service);
    service.fd = receiver[0];
    service.ubx.restart = restart;
    // A receiver capture (it starts with a sync byte) is taken as it is; other inputs
    // start with the dead-reckoning check's settings.
    const bool capture = size > 0 && data[0] == 0xB5;
    const int ring = capture ? 3 : in.byte() % 5;
    service.ekf.bufsize = ring;
    service.ekf.ticks.assign(static_cast<std::size_t>(ring), -1);
    service.ekf.pulses.assign(static_cast<std::size_t>(ring), -1);
    service.ekf.minpulses = capture ? 1 : in.byte() % 4;
    service.ekf.counter_high = 120;
    service.ekf.counter_low = 80;

    static const unsigned char classes[] = {0x01, 0x05, 0x06, 0x0A, 0x0B, 0x10, 0x02, 0x0D};
    while (in.left() > 0) {
        const unsigned op = in.byte();
        std::vector<unsigned char> frame;
        if (op == 0xB5) {
            // A frame as the receiver sent it, checksum and all.
            const std::string head = in.take(5);
            if (head.size() < 5 || head[0] != 0x62)
                continue;
            const std::size_t length = static_cast<unsigned char>(head[3]) | static_cast<unsigned char>(head[4]) << 8;
            const std::string rest = in.take(length + 2);
            if (rest.size() < length + 2)
                break;
            frame.push_back(0xB5);
            frame.insert(frame.end(), head.begin(), head.end());
            frame.insert(frame.end(), rest.begin(), rest.end());
        } else if (op < 0x20) {
            // The engine sends a message of its own (CFG messages wait for their answer).
            const std::string payload = in.piece(40);
            FUZZ_CHECK(ubx_send(&service, op & 1 ? 0x06 : 0x0A, in.byte(),
                                reinterpret_cast<const unsigned char *>(payload.data()), payload.size()) == 0);
        } else if (op < 0x28) {
            fuzz_settle(); // a tick: resends, watchdogs
        } else {
            const unsigned char cls = op & 0x40 ? classes[op & 7] : static_cast<unsigned char>(in.byte());
            const unsigned char id = in.byte();
            const std::string payload = in.piece(op & 0x80 ? 255 : 120) + (op & 0x10 ? in.piece(255) : "");
            frame = frame_of(cls, id, payload);
        }
        if (!frame.empty()) {
            const unsigned char cls = frame[2], id = frame[3];
            // A copy of exactly the frame's size: the examination must not read past it.
            auto *exact = new unsigned char[frame.size()];
            std::copy(frame.begin(), frame.end(), exact);
            const std::size_t pending_before = ubx_pending_count(&service);
            const int verdict = ubx_handle_frame(&service, exact);
            delete[] exact;
            if (verdict == 0) {
                // Kept: only answers the engine asked for and dead-reckoning frames.
                FUZZ_CHECK(cls == 0x05 || (cls == 0x06 && (id == 0x01 || id == 0x12)) || (cls == 0x0B && id == 0x50) ||
                           (cls == 0x01 && id == 0x40) || cls == 0x10);
                if (cls == 0x05)
                    FUZZ_CHECK(pending_before > 0);
            }
        }
        check_written(); // drained at once: the line never fills, no write is cut
        FUZZ_CHECK(ubx_pending_count(&service) <= UBX_PENDING_MAX);
        FUZZ_CHECK(printable(service.ubx.sw_version) && printable(service.ubx.hw_version) &&
                   printable(service.ubx.rom_version));
    }
    check_written();
    gpio_ubx_shutdown(&service);
    fuzz_settle();
    check_written();
    return 0;
}
