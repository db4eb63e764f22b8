// Framing and the acknowledged configuration messages: what goes on the line, when an
// unanswered message is sent again, and what the receiver's ACK-ACK / ACK-NAK do.
#include "ubx_fixture.h"

#include "admin/admin_request.h"

#include <syslog.h>

namespace {

// "gpsrestart cold": CFG-RST with navBbrMask 0xFFFF, resetMode 2; checksum worked out
// by hand from the Fletcher rule.
const char cold_restart[] = "B5 62 06 04 04 00 FF FF 02 00 0E 61";

// Tests how ubx_send frames a UBX message, which messages it keeps on a pending list until the
// receiver answers, and how that list is driven by the fixture's tick() clock and by
// ACK-ACK/ACK-NAK frames fed through receive(). Each test sends with ubx_send and then drains the
// written frames with sent(). It checks the pending list with ubx_pending_count and the debug log
// with count_log. receive() returns 0 when an acknowledgement matches a pending entry and is
// consumed, and non-zero when it is passed on. Timing relies on 20 ticks making 5 s.
class ubx_send_test : public ubx_test {
protected:
    void send_cold_restart()
    {
        // The four payload bytes are navBbrMask 0xFFFF in little-endian order, resetMode 2 and a
        // zero byte, matching the cold_restart frame.
        const std::string p = hex("FF FF 02 00");
        ASSERT_EQ(ubx_send(&gps, 0x06, 0x04, reinterpret_cast<const unsigned char *>(p.data()), p.size()), 0);
    }
    // An acknowledgement is class 0x05 with a two-byte payload naming the class and id it answers;
    // ACK-ACK is id 0x01 and ACK-NAK is id 0x00.
    std::string ack(unsigned cls, unsigned id) { return frame(0x05, 0x01, std::string{char(cls), char(id)}); }
    std::string nak(unsigned cls, unsigned id) { return frame(0x05, 0x00, std::string{char(cls), char(id)}); }
};

// The checksum covers class, id, the little-endian length and the payload. For MON-VER the bytes
// 0A 04 00 00 give a running A of 0A, 0E, 0E, 0E and a B of 0A, 18, 26, 34, so the frame ends in
// 0E 34.
TEST_F(ubx_send_test, frames_carry_the_fletcher_checksum)
{
    const struct {
        unsigned cls, id;
        std::string payload, wire;
    } cases[] = {
        {0x06, 0x04, hex("FF FF 02 00"), cold_restart},
        {0x0A, 0x04, "", "B5 62 0A 04 00 00 0E 34"},                 // MON-VER poll
        {0x06, 0x01, hex("F0 00"), "B5 62 06 01 02 00 F0 00 F9 11"}, // CFG-MSG poll of GGA
    };
    for (const auto &c : cases) {
        ubx_send(&gps, c.cls, c.id, reinterpret_cast<const unsigned char *>(c.payload.data()), c.payload.size());
        // Each call returns only the frames written since the previous call, so every case should
        // see exactly its own frame.
        const auto frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(hex_text(frames[0]), c.wire);
    }
}

TEST_F(ubx_send_test, only_cfg_messages_and_id_0x13_wait_for_an_answer)
{
    const struct {
        unsigned cls, id;
        bool tracked;
    } cases[] = {
        {0x06, 0x04, true}, {0x06, 0x01, true}, {0x0B, 0x13, true},
        {0x0A, 0x04, false}, {0x0B, 0x50, false}, {0x01, 0x09, false},
    };
    for (const auto &c : cases) {
        // Re-initialising clears the pending list, so each case starts from a count of zero.
        gpio_ubx_init(&gps);
        ubx_send(&gps, c.cls, c.id, nullptr, 0);
        EXPECT_EQ(ubx_pending_count(&gps), c.tracked ? 1u : 0u) << c.cls << "/" << c.id;
    }
}

TEST_F(ubx_send_test, unanswered_message_is_sent_seven_times_5_s_apart_then_given_up)
{
    send_cold_restart();
    std::vector<unsigned> at;
    for (;;) {
        for (const auto &f : sent()) {
            // Records the tick on which each copy went out, so the spacing between resends can be
            // checked.
            at.push_back(now);
            EXPECT_EQ(hex_text(f), cold_restart);
        }
        if (now == 200)
            break;
        tick();
    }
    // The first send happens between ticks 0 and 1; 5 s later is the 21st tick, and
    // each resend lands 20 ticks after the one before.
    EXPECT_EQ(at, (std::vector<unsigned>{0, 21, 41, 61, 81, 101, 121}));
    EXPECT_EQ(count_log(LOG_DEBUG, "UBX message resend (id 4)\n"), 6);
    EXPECT_EQ(count_log(LOG_DEBUG, "UBX msg count reached (id 4)\n"), 1);
    EXPECT_EQ(ubx_pending_count(&gps), 0u);
}

TEST_F(ubx_send_test, the_entry_is_given_up_35_s_after_the_first_send)
{
    // Seven sends end at tick 121, and the entry is dropped 20 ticks later, at tick 141, which is
    // 35 s after the first send.
    send_cold_restart();
    tick(140);
    EXPECT_EQ(ubx_pending_count(&gps), 1u);
    EXPECT_EQ(count_log(LOG_DEBUG, "UBX msg count reached (id 4)\n"), 0);
    tick();
    EXPECT_EQ(ubx_pending_count(&gps), 0u);
    EXPECT_EQ(count_log(LOG_DEBUG, "UBX msg count reached (id 4)\n"), 1);
}

TEST_F(ubx_send_test, ack_for_a_pending_id_removes_it_and_is_consumed)
{
    send_cold_restart();
    // Drains the first send so the later check sees only resends.
    sent();
    tick(5);
    EXPECT_EQ(receive(ack(0x06, 0x04)), 0);
    EXPECT_EQ(ubx_pending_count(&gps), 0u);
    EXPECT_EQ(count_log(LOG_DEBUG, "UBX CFG msg acked (id = 4)\n"), 1);
    tick(200);
    EXPECT_TRUE(sent().empty()) << "an acknowledged message is never sent again";
}

TEST_F(ubx_send_test, acks_that_match_nothing_are_forwarded)
{
    const std::string frames[] = {
        ack(0x06, 0x04),                 // nothing pending at all
        frame(0x05, 0x01, hex("06")),    // too short to name an id
        frame(0x05, 0x01, ""),
        frame(0x05, 0x02, hex("06 04")), // not an acknowledgement
    };
    // Each of these frames finds nothing to remove, so it must not be consumed.
    for (const auto &f : frames)
        EXPECT_NE(receive(f), 0) << hex_text(f);
    send_cold_restart();
    EXPECT_NE(receive(ack(0x06, 0x09)), 0) << "another id";
    EXPECT_NE(receive(frame(0x05, 0x01, hex("06"))), 0) << "short, with something pending";
    EXPECT_EQ(ubx_pending_count(&gps), 1u);
}

TEST_F(ubx_send_test, entries_are_matched_by_id_alone_oldest_first)
{
    const std::string first = hex("F0 00 00 05 00 00 00 00"), second = hex("F0 04 00 01 00 00 00 00");
    ubx_send(&gps, 0x06, 0x01, reinterpret_cast<const unsigned char *>(first.data()), first.size());
    ubx_send(&gps, 0x06, 0x01, reinterpret_cast<const unsigned char *>(second.data()), second.size());
    sent();
    // Only the id byte is matched, and the older of the two entries is the one removed.
    EXPECT_EQ(receive(ack(0x0B, 0x01)), 0) << "the class byte is not compared";
    ASSERT_EQ(ubx_pending_count(&gps), 1u);
    // What is left is the second message: a NAK sends exactly that again.
    EXPECT_EQ(receive(nak(0x06, 0x01)), 0);
    const auto again = sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(payload(again[0]), second);
}

TEST_F(ubx_send_test, nak_resends_at_once_and_counts_towards_the_seven_sends)
{
    send_cold_restart();
    sent();
    tick(3);
    // A NAK at tick 3 resends at once, making the second send. Under the old timer the next send
    // would come at tick 21, but it comes only after tick 22, counted from the NAK.
    EXPECT_EQ(receive(nak(0x06, 0x04)), 0);
    EXPECT_EQ(count_log(LOG_DEBUG, "UBX CFG msg not acked (id = 4)\n"), 1);
    EXPECT_EQ(sent().size(), 1u) << "resent at once";
    // The timer starts again from the NAK: nothing 20 ticks after the first send.
    tick(19);
    EXPECT_TRUE(sent().empty());
    tick(2);
    EXPECT_EQ(sent().size(), 1u);
    // These four NAKs make sends four to seven, so the entry has reached its limit but is still
    // pending.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(receive(nak(0x06, 0x04)), 0);
    EXPECT_EQ(sent().size(), 4u);
    EXPECT_EQ(ubx_pending_count(&gps), 1u);
    EXPECT_EQ(receive(nak(0x06, 0x04)), 0) << "the seventh answer gives it up";
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ubx_pending_count(&gps), 0u);
    EXPECT_EQ(count_log(LOG_DEBUG, "UBX msg count reached (id 4)\n"), 1);
}

TEST_F(ubx_send_test, a_closed_receiver_gets_nothing_and_the_message_still_waits)
{
    // With no open descriptor nothing is written, but the entry is still tracked and its timer
    // still runs. The only resend inside 30 ticks comes at tick 21.
    close(gps.fd);
    gps.fd = -1;
    send_cold_restart();
    EXPECT_EQ(ubx_pending_count(&gps), 1u);
    tick(30);
    EXPECT_EQ(count_log(LOG_DEBUG, "UBX message resend (id 4)\n"), 1);
}

TEST_F(ubx_send_test, the_pending_list_is_bounded_and_gives_up_the_oldest)
{
    // Ids 0 to 69 are all tracked. At 64 entries each new one pushes out the oldest, so ids 0 to 5
    // are dropped.
    for (int i = 0; i < 70; ++i) {
        const unsigned char p[] = {0xF0, static_cast<unsigned char>(i)};
        ubx_send(&gps, 0x06, static_cast<unsigned char>(i), p, sizeof p);
    }
    EXPECT_EQ(ubx_pending_count(&gps), 64u);
    EXPECT_EQ(sent().size(), 70u) << "every message still goes out";
    EXPECT_NE(receive(ack(0x06, 0x05)), 0) << "one of the six oldest: already given up";
    EXPECT_EQ(receive(ack(0x06, 0x06)), 0);
}

TEST_F(ubx_send_test, oversized_payload_is_refused)
{
    // 65536 bytes is one more than the two-byte length field can hold, so the whole send is
    // refused.
    const std::string big(65536, 'x');
    EXPECT_EQ(ubx_send(&gps, 0x06, 0x01, reinterpret_cast<const unsigned char *>(big.data()), big.size()), -1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ubx_pending_count(&gps), 0u);
}

TEST_F(ubx_send_test, shutdown_forgets_every_pending_message)
{
    send_cold_restart();
    send_cold_restart();
    sent();
    gpio_ubx_shutdown(&gps);
    EXPECT_EQ(ubx_pending_count(&gps), 0u);
    tick(40);
    EXPECT_TRUE(sent().empty());
}

} // namespace
