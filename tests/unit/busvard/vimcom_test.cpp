// The VIMCOM adapter on its serial line: cutting frames out of what arrives, requests
// and their polling schedule.
#include "config.h"
#include "helpers.h"
#include "vimcom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using bvtest::frame;

namespace {

// The tests expect this frame, text between STX and ETX, to decode to the time value "08:00:18".
const std::string time_answer = "\x02" "170800120D" "\x03";
// The tests expect this frame to decode to "50.5km/h".
const std::string speed_answer = frame({0x14, 0x19, 0x40});

class vimcom_cutting : public testing::Test {
protected:
    vimcom_cutting() { adapter.attach(&seen); }
    canbus::vimcom adapter;
    bvtest::recorder seen;
};

TEST_F(vimcom_cutting, reads_in_pieces_and_together)
{
    struct read_case {
        const char *what;
        std::vector<std::string> reads;
        std::vector<std::string> values; // one per message, in order
        std::string left;                // what stays in the buffer
    };
    // Bytes outside STX…ETX are dropped, a failed frame is skipped and parsing resumes at the next
    // STX, and an unfinished frame stays buffered for the next read.
    const read_case cases[] = {
        {"one frame", {time_answer}, {"08:00:18"}, ""},
        {"two frames in one read", {time_answer + speed_answer}, {"08:00:18", "50.5km/h"}, ""},
        {"split over two reads", {time_answer.substr(0, 4), time_answer.substr(4)}, {"08:00:18"}, ""},
        {"split byte by byte", {"\x02", "1", "7", "0800120D", "\x03"}, {"08:00:18"}, ""},
        {"noise before and between", {"xx\x01\xff" + time_answer + "\r\n--" + speed_answer},
         {"08:00:18", "50.5km/h"}, ""},
        {"half frame waits", {time_answer + "\x02" "1408"}, {"08:00:18"}, "\x02" "1408"},
        {"end marker without start", {"\x03\x03" + speed_answer}, {"50.5km/h"}, ""},
        {"bad frame does not hide the good one behind it",
         {"\x02" "170800120E" "\x03" + speed_answer}, {"50.5km/h"}, ""},
        {"unknown code, then a good frame", {frame({0x42, 1}) + time_answer}, {"08:00:18"}, ""},
        {"empty frame, then a good frame", {"\x02\x03" + time_answer}, {"08:00:18"}, ""},
    };
    // Each case gets its own adapter and recorder, so leftovers of one case cannot reach the next;
    // quiet swallows what failed frames print.
    for (const auto &c : cases) {
        canbus::vimcom a;
        bvtest::recorder r;
        a.attach(&r);
        bvtest::capture_cout quiet;
        for (const auto &read : c.reads)
            a.receive(read);
        std::vector<std::string> values;
        for (const auto &p : r.pairs)
            values.push_back(p.second);
        EXPECT_EQ(values, c.values) << c.what;
        // In the half-frame case the STX and "1408" stay behind, waiting for the rest of the
        // frame.
        EXPECT_EQ(a.buffer(), c.left) << c.what;
    }
}

TEST_F(vimcom_cutting, messages_carry_the_whole_frame_for_the_copiers)
{
    adapter.receive("junk" + time_answer);
    ASSERT_EQ(seen.raw.size(), 1u);
    // raw holds the frame as it was cut, STX and ETX included, without the junk before it.
    EXPECT_EQ(seen.raw[0], time_answer);
    EXPECT_EQ(seen.pairs[0].first, "time");
}

TEST_F(vimcom_cutting, a_failed_frame_is_reported_with_its_text)
{
    bvtest::capture_cout out;
    // This frame differs from time_answer only in its last character before ETX and is rejected as
    // a CRC failure, reported once briefly and once with the frame text.
    adapter.receive("\x02" "170800120E" "\x03");
    EXPECT_EQ(out.str(), "CRC failure: 3\n"
                         "Parsing serial data failed (CRC failure, got 0x3): \x02" "170800120E" "\x03\n");
    EXPECT_TRUE(seen.pairs.empty());
}

TEST_F(vimcom_cutting, garbage_without_start_is_cut_to_its_last40_bytes)
{
    std::string garbage;
    for (int i = 0; i < 200; ++i)
        garbage += static_cast<char>('a' + i % 26);
    // 200 bytes without an STX are kept whole; one more byte makes 201, and the buffer is cut to
    // its last 40, which start at offset 161.
    adapter.receive(garbage);
    EXPECT_EQ(adapter.buffer(), garbage) << "200 bytes are kept";
    adapter.receive("!");
    EXPECT_EQ(adapter.buffer(), (garbage + "!").substr(161));
    EXPECT_EQ(adapter.buffer().size(), 40u);
    adapter.receive(time_answer);
    EXPECT_EQ(seen.pairs.size(), 1u);
}

TEST_F(vimcom_cutting, a_frame_that_never_ends_is_given_up)
{
    // STX plus max_frame - 1 bytes fills the buffer to exactly max_frame with no ETX; one more
    // byte makes the adapter give the frame up, and a real answer then still decodes.
    adapter.receive("\x02" + std::string(canbus::serial::max_frame - 1, '1'));
    EXPECT_EQ(adapter.buffer().size(), canbus::serial::max_frame) << "still waiting for ETX";
    adapter.receive("1");
    EXPECT_LE(adapter.buffer().size(), 200u);
    adapter.receive(time_answer);
    EXPECT_EQ(seen.pairs.size(), 1u);
}

TEST_F(vimcom_cutting, ten_megabytes_of_noise_keep_the_buffer_small)
{
    std::mt19937 rng(8);
    std::string chunk(1023, '\0');
    std::size_t largest = 0;
    {
        bvtest::capture_cout quiet; // the noise makes many CRC lines
        // 10 * 1024 * 1024 / 1023 gives 10250 chunks of 1023 random bytes.
        for (int i = 0; i < 10 * 1024 * 1024 / 1023; ++i) {
            for (char &c : chunk)
                c = static_cast<char>(rng());
            adapter.receive(chunk);
            largest = std::max(largest, adapter.buffer().size());
        }
    }
    // The bound allows at most max_frame bytes held over plus the whole chunk just received.
    EXPECT_LE(largest, canbus::serial::max_frame + 1023);
    // Noise may still have decoded into something; what matters is that the line
    // recovers: after an end marker a real answer comes through.
    seen.pairs.clear();
    bvtest::capture_cout quiet;
    // The leading ETX ends any frame the noise left open.
    adapter.receive("\x03" + time_answer);
    ASSERT_FALSE(seen.pairs.empty());
    EXPECT_EQ(seen.pairs.back(), std::make_pair(std::string("time"), std::string("08:00:18")));
}

TEST_F(vimcom_cutting, the_one_message_mode_decodes_the_time_answer)
{
    adapter.test_message();
    ASSERT_EQ(seen.pairs.size(), 1u);
    EXPECT_EQ(seen.pairs[0], std::make_pair(std::string("time"), std::string("08:00:18")));
}

TEST(vimcom_requests, request_frames)
{
    struct req {
        std::string name, wire;
    };
    // vin and VIN give the same frame, so names are matched without regard to case; a name not in
    // the table gets the frame of "unknown".
    const req cases[] = {
        {"vin", "\x02" "011312" "\x03"},
        {"VIN", "\x02" "011312" "\x03"},
        {"SPEED", "\x02" "011415" "\x03"},
        {"ignition", "\x02" "011011" "\x03"},
        {"Date", "\x02" "011A1B" "\x03"},
        {"unknown", "\x02" "01FFFE" "\x03"},
        {"NOSUCH", "\x02" "01FFFE" "\x03"}, // not in the table: code byte 0xFF
    };
    for (const auto &c : cases)
        EXPECT_EQ(canbus::vimcom::request_frame(c.name), c.wire) << c.name;
}

class vimcom_line : public testing::Test {
protected:
    void SetUp() override
    {
        // Device and baud rate are set before open_port; watch then hooks the port into the loop,
        // so loop.step turns bytes written to the pseudo-terminal into messages for seen.
        adapter.set_device(line.device);
        adapter.set_baud_rate(9600);
        adapter.open_port();
        adapter.watch();
        adapter.attach(&seen);
    }

    bvtest::test_loop loop;
    bvtest::pty_adapter line;
    canbus::vimcom adapter;
    bvtest::recorder seen;
};

TEST_F(vimcom_line, request_goes_out_on_the_line_and_the_answer_comes_back)
{
    adapter.request("speed");
    EXPECT_EQ(line.read_text(), "\x02" "011415" "\x03");
    line.write_text(speed_answer);
    // At most 20 rounds, each waiting up to 50, stopping as soon as a pair arrives.
    for (int i = 0; i < 20 && seen.pairs.empty(); ++i)
        loop.step(0, 50);
    ASSERT_EQ(seen.pairs.size(), 1u);
    EXPECT_EQ(seen.pairs[0].second, "50.5km/h");
}

TEST_F(vimcom_line, requests_on_a_closed_port_are_skipped)
{
    adapter.close_port();
    adapter.request("vin");
    // A closed port sends nothing, so the line stays empty for the whole wait.
    EXPECT_EQ(line.read_text(50), "");
}

TEST_F(vimcom_line, polling_staggers_the_first_round_then_follows_each_interval)
{
    adapter.close_port(); // the line belongs to an adapter made with the intervals
    // RPM is sent every 2 seconds and SPEED every 5; FUEL and DATE, with intervals 0 and -1, are
    // never sent.
    canbus::vimcom polling({{2, "RPM"}, {5, "SPEED"}, {0, "FUEL"} /* known but not polled */, {-1, "DATE"}});
    polling.set_device(line.device);
    polling.set_baud_rate(9600);
    polling.open_port();
    polling.start_polling();

    const std::string rpm = "\x02" "011514" "\x03", speed = "\x02" "011415" "\x03";
    std::vector<std::string> per_second;
    // Each step is one second, and what arrived in it is read: RPM goes out at 1, 3, 5, 7, 9 and
    // 11, SPEED at 2 and 7. The first round is spread one second apart, and each name then keeps
    // its own interval.
    for (int s = 1; s <= 11; ++s) {
        loop.step(1000);
        per_second.push_back(line.read_text(20));
    }
    const std::vector<std::string> expected = {
        rpm, speed, rpm, "", rpm, "", speed + rpm, "", rpm, "", rpm};
    EXPECT_EQ(per_second, expected);
}

TEST_F(vimcom_line, the_adapter_hanging_up_closes_the_port_but_not_the_loop)
{
    {
        bvtest::pty_adapter gone;
        canbus::vimcom other;
        other.set_device(gone.device);
        other.set_baud_rate(9600);
        other.open_port();
        other.watch();
        // Closing the master end hangs up other's line; one loop round must close its port and
        // report why.
        close(gone.master);
        gone.master = -1;
        bvtest::capture_cout out;
        loop.step(0, 50);
        EXPECT_EQ(other.fd(), -1);
        // A hung-up pseudo-terminal reads as end of file or as an I/O error.
        EXPECT_THAT(out.str(), testing::MatchesRegex("Closing socket, read (zero|negative)\n"));
    }
    // The fixture's adapter on the same loop still gets its answer, so only the hung-up port was
    // closed.
    line.write_text(time_answer);
    for (int i = 0; i < 20 && seen.pairs.empty(); ++i)
        loop.step(0, 50);
    EXPECT_EQ(seen.pairs.size(), 1u);
}

} // namespace
