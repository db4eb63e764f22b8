/*
 * Test support for the UBX engine: it builds frames and computes their checksums independently of
 * the engine, finds frames in captured byte streams and splits what the engine writes back into
 * checked frames. Each test gets a socket pair whose one end is the engine's line to the receiver
 * and whose other end the test reads. A non-blocking pipe collects admin replies. SetUp clears the
 * shared odometer record and captured log before the engine starts, and TearDown shuts the engine
 * down before closing the descriptors.
 */
#include "ubx_fixture.h"
#include "loop_driver.h"

#include "admin/admin_request.h"
#include "kvf_filter.h"
#include "read_to_end.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

// Function-local static, so every test and the kvf_odoset override share one record; SetUp clears
// it.
std::vector<std::pair<uint32_t, uint32_t>> &odometer_calls()
{
    static std::vector<std::pair<uint32_t, uint32_t>> calls;
    return calls;
}

// Takes the filter library's place in this program: the test sees what it is given.
extern "C" void kvf_odoset(uint32_t distance, uint32_t total) { odometer_calls().emplace_back(distance, total); }

std::string hex(const std::string &text)
{
    std::string out;
    std::istringstream in(text);
    std::string byte;
    // Each whitespace-separated token is read as base 16, so "B5 62" gives the two bytes 0xB5
    // 0x62.
    while (in >> byte)
        out += static_cast<char>(std::stoi(byte, nullptr, 16));
    return out;
}

std::string hex_text(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        // High nibble first: 0xB5 becomes "B5".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string frame(unsigned cls, unsigned id, const std::string &payload)
{
    // Sync bytes, class, id, then the payload length in little-endian order.
    std::string f = {'\xB5', '\x62', static_cast<char>(cls), static_cast<char>(id),
                     static_cast<char>(payload.size() & 0xFF), static_cast<char>(payload.size() >> 8)};
    f += payload;
    unsigned a = 0, b = 0;
    // The checksum runs from the class byte to the payload's end, modulo 256. For class 05, id 01
    // and an empty payload, a ends at 06 and b at 17 (hex).
    for (std::size_t i = 2; i < f.size(); ++i) {
        a = (a + static_cast<unsigned char>(f[i])) % 256;
        b = (b + a) % 256;
    }
    return f + static_cast<char>(a) + static_cast<char>(b);
}

std::string first_frame(const std::string &stream, unsigned cls, unsigned id)
{
    // Searching again from at+1 means a sync pair inside a payload does not hide a later frame.
    for (std::size_t at = stream.find("\xB5\x62"); at != std::string::npos; at = stream.find("\xB5\x62", at + 1)) {
        // Less than a header and checksum remain here, and any later position has even fewer
        // bytes.
        if (at + 8 > stream.size())
            break;
        const std::size_t n = static_cast<unsigned char>(stream[at + 4]) | static_cast<unsigned char>(stream[at + 5]) << 8;
        // Too short for its stated length here, but a later sync pair may still start a whole
        // frame.
        if (at + 8 + n > stream.size())
            continue;
        const std::string candidate = stream.substr(at, 8 + n);
        if (static_cast<unsigned char>(candidate[2]) == cls && static_cast<unsigned char>(candidate[3]) == id &&
            frame(cls, id, candidate.substr(6, n)) == candidate)
            return candidate;
    }
    return "";
}

void ubx_test::SetUp()
{
    loop_setup();
    captured_log().clear();
    odometer_calls().clear();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    receiver = sv[0];
    gps.fd = sv[1];
    // Non-blocking, so reading this end returns what is there instead of waiting for more.
    fcntl(receiver, F_SETFL, O_NONBLOCK);
    ASSERT_EQ(pipe2(reply, O_CLOEXEC | O_NONBLOCK), 0);
    // The engine is started only after its descriptor is set.
    gpio_ubx_init(&gps);
}

void ubx_test::TearDown()
{
    gpio_ubx_shutdown(&gps);
    // Descriptors still at -1 are skipped.
    for (int fd : {receiver, gps.fd, reply[0], reply[1]})
        if (fd > 0)
            close(fd);
    sys_reset();
}

void ubx_test::settle() { loop_drain(); }

void ubx_test::tick(int n)
{
    for (int i = 0; i < n; ++i) {
        ++now; // the engine's clock moves with the ticks
        loop_tick();
    }
}

std::vector<std::string> ubx_test::sent()
{
    const std::string bytes = read_to_end(receiver);
    std::vector<std::string> frames;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Parsing stops at the first bytes that cannot start a frame, and the rest is reported.
        if (bytes.size() - at < 8 || bytes.compare(at, 2, "\xB5\x62") != 0) {
            ADD_FAILURE() << "not a frame: " << hex_text(bytes.substr(at));
            break;
        }
        const std::size_t length = static_cast<unsigned char>(bytes[at + 4]) | static_cast<unsigned char>(bytes[at + 5]) << 8;
        const std::string f = bytes.substr(at, 8 + length);
        // Comparing as hex text makes a mismatch print readable bytes.
        EXPECT_EQ(hex_text(f), hex_text(frame(static_cast<unsigned char>(f[2]), static_cast<unsigned char>(f[3]),
                                            f.substr(6, length))))
            << "checksum";
        frames.push_back(f);
        at += 8 + length;
    }
    return frames;
}

int ubx_test::receive(const std::string &f)
{
    // An exact-size copy: reading past the frame's end is caught by the sanitizers.
    std::vector<unsigned char> exact(f.begin(), f.end());
    return ubx_handle_frame(&gps, exact.data());
}

void ubx_test::command(void (*handler)(void *), const char *name, const char *arg)
{
    auto *request = new admin_request;
    request->context = ctx.get();
    request->name = name;
    if (arg)
        request->argument.emplace(arg);
    request->reply_fd = reply[1];
    // The handler gets the request through a zero-delay timer, and the tick that follows runs it.
    sys_timer_create(0, 0, handler, request);
    tick();
}

std::string ubx_test::replies()
{
    return read_to_end(reply[0]);
}

int ubx_test::count_log(int priority, const std::string &text)
{
    int n = 0;
    for (const log_line &l : captured_log())
        n += l.priority == priority && l.text == text;
    return n;
}
