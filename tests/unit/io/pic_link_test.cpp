// The PIC link's frames, written to a FIFO standing in for the serial line.
#include "io/pic_link.h"

#include "syslog_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> bytes;

class pic_link_test : public ::testing::Test {
protected:
    std::string dir, path;
    int reader = -1;

    void SetUp() override
    {
        captured_log().clear();
        char tmp[] = "/tmp/pic_linkXXXXXX";
        ASSERT_NE(mkdtemp(tmp), nullptr);
        dir = tmp;
        path = dir + "/ttymxc4";
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        // The read end is opened before the link, because opening a FIFO for writing blocks, or
        // fails with ENXIO when nonblocking, while no reader has it open.
        reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(serial_libopen(path.c_str()), 0);
    }
    void TearDown() override
    {
        serial_libclose();
        close(reader);
        std::system(("rm -rf " + dir).c_str());
    }
    // Collects everything written so far without waiting: the nonblocking read end returns -1
    // (EAGAIN) once the FIFO is empty while the link still holds the write end, and that ends the
    // loop.
    bytes received()
    {
        bytes out;
        unsigned char buf[65536];
        ssize_t n;
        while ((n = read(reader, buf, sizeof buf)) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }
};

} // namespace

// Each expected frame is 0x02, the command, the payload length, the payload, one checksum byte and
// 0x03; command, length, payload and checksum add up to 0 modulo 256, e.g. 0x57 + 0x02 + 0x00 +
// 0x3C + 0x6B = 0x100.
TEST(pic_frame, encodes_command_length_payload_and_a_zero_sum)
{
    struct {
        unsigned char command;
        bytes payload;
        bytes frame;
    } cases[] = {
        {'W', {0x00, 0x3C}, {0x02, 0x57, 0x02, 0x00, 0x3C, 0x6B, 0x03}},
        {'W', {0x00, 0x00}, {0x02, 0x57, 0x02, 0x00, 0x00, 0xA7, 0x03}},
        {'F', {}, {0x02, 0x46, 0x00, 0xBA, 0x03}},
        {'O', {0x01}, {0x02, 0x4F, 0x01, 0x01, 0xAF, 0x03}},
        {'O', {0x00}, {0x02, 0x4F, 0x01, 0x00, 0xB0, 0x03}},
    };
    for (const auto &c : cases) {
        // Sixteen bytes hold the longest frame here: two payload bytes plus five framing bytes.
        unsigned char out[16];
        const std::size_t n = pic_frame(c.command, c.payload.data(), c.payload.size(), out);
        EXPECT_EQ(bytes(out, out + n), c.frame) << c.command;
    }
}

// Runs without the fixture, so the link is closed explicitly first; then each sender returns -1,
// and a failed open returns -1 and logs one line ending in the system's error text.
TEST(pic_link_closed, calls_without_an_open_link_send_nothing_and_fail)
{
    serial_libclose();
    EXPECT_EQ(serial_set_wdog(60), -1);
    EXPECT_EQ(serial_feed(0), -1);
    EXPECT_EQ(serial_set_output(1), -1);
    captured_log().clear();
    EXPECT_EQ(serial_libopen("/nonexistent/ttymxc4"), -1);
    ASSERT_EQ(captured_log().size(), 1u);
    EXPECT_EQ(captured_log()[0].text, "Failed to open PIC link /nonexistent/ttymxc4: No such file or directory\n");
}

// The frames arrive back to back in call order: 60 goes out high byte first as 0x00 0x3C, any
// nonzero output value as 0x01, 100000 is clamped to 0xFF 0xFF and -5 becomes 0x00 0x00.
TEST_F(pic_link_test, each_call_sends_its_frame)
{
    EXPECT_EQ(serial_set_wdog(60), 0);
    EXPECT_EQ(serial_feed(0), 0);
    EXPECT_EQ(serial_set_output(7), 0);
    EXPECT_EQ(serial_set_output(0), 0);
    EXPECT_EQ(serial_set_wdog(100000), 0); // above 16 bits: the longest timeout
    EXPECT_EQ(serial_set_wdog(-5), 0);     // negative: off
    const bytes expected = {0x02, 0x57, 0x02, 0x00, 0x3C, 0x6B, 0x03, 0x02, 0x46, 0x00, 0xBA, 0x03,
                            0x02, 0x4F, 0x01, 0x01, 0xAF, 0x03, 0x02, 0x4F, 0x01, 0x00, 0xB0, 0x03,
                            0x02, 0x57, 0x02, 0xFF, 0xFF, 0xA9, 0x03, 0x02, 0x57, 0x02, 0x00, 0x00, 0xA7, 0x03};
    EXPECT_EQ(received(), expected);
    EXPECT_EQ(serial_libopen(path.c_str()), 0); // already open: kept
}

TEST_F(pic_link_test, a_stalled_line_queues_a_little_then_drops_whole_frames)
{
    // Fill the line until it takes nothing more, then keep asking.
    int dropped_at = -1;
    // The bound of 100000 calls ends the loop if the line never refuses; dropped_at is the index
    // of the first call that returns nonzero.
    for (int i = 0; i < 100000 && dropped_at < 0; ++i) {
        if (serial_feed(0) != 0)
            dropped_at = i;
    }
    ASSERT_GE(dropped_at, 0) << "a stalled line must not take frames without bound";
    int drops = 0;
    // The loop stops at the first refusal, so exactly one drop line is expected.
    for (const auto &line : captured_log())
        drops += line.text == "PIC link: line stalled, request 'F' dropped\n";
    EXPECT_EQ(drops, 1);
    // The reader catches up: the queued frames follow, and every frame arrives whole.
    bytes got = received();
    // One more feed after the drain; its frame must come after the queued ones.
    serial_feed(0);
    bytes more = received();
    got.insert(got.end(), more.begin(), more.end());
    // Every frame here is the 5-byte 'F' frame, so a byte count that is not a multiple of 5 would
    // mean a cut frame.
    ASSERT_EQ(got.size() % 5, 0u);
    for (std::size_t i = 0; i < got.size(); i += 5)
        ASSERT_EQ(bytes(got.begin() + i, got.begin() + i + 5), (bytes{0x02, 0x46, 0x00, 0xBA, 0x03})) << i;
    // Calls 0 to dropped_at - 1 were taken and the feed after the drain adds one; the refused
    // frame never arrives.
    EXPECT_EQ(got.size() / 5, static_cast<std::size_t>(dropped_at) + 1);
}
