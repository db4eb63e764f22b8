// How the reader cuts the receiver's byte stream into queued messages.
#include "gps_fixture.h"

#include <syslog.h>

#include <algorithm>

namespace {

const std::string rmc = "$GPRMC,204221.00,A,4624.27601,N,11701.24518,W,0.045,,240324,,,A*6D\r\n";
const std::string gga =
    "$GNGGA,204221.00,4624.27601,N,11701.24518,W,1,06,1.36,286.2,M,-18.2,M,,*77\r\n";
const std::string vtg = "$GNVTG,,T,,M,0.045,N,0.083,K,A*37\r\n";
const std::string pubx = "$PUBX,00,204221.00*2A\r\n";
const std::string ack = ubx_frame(0x05, 0x01, std::string("\x06\x00", 2)); // ACK-ACK of CFG-PRT

struct cut_case {
    const char *what;
    std::vector<std::string> reads;    // one receiver write per read
    std::vector<std::string> messages; // queued, in order
    std::vector<std::string> frames;   // given to the UBX engine
};

class cutting : public gps_test, public ::testing::WithParamInterface<cut_case> {};

TEST_P(cutting, queues_the_expected_messages)
{
    start();
    for (const std::string &chunk : GetParam().reads)
        send(chunk);
    EXPECT_EQ(queued(), GetParam().messages);
    EXPECT_EQ(peers().frames, GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(
    receiver_stream, cutting,
    ::testing::Values(
        cut_case{"rmc_split_over_three_reads",
                 {rmc.substr(0, 4), rmc.substr(4, 30), rmc.substr(34)}, {rmc}, {}},
        cut_case{"noise_before_a_sentence", {"\x01\x02" + gga}, {"\x01\x02", gga}, {}},
        cut_case{"frame_then_sentence_in_one_read", {ack + gga}, {ack, gga}, {ack}},
        cut_case{"frame_split_inside_its_header", {ack.substr(0, 5), ack.substr(5) + vtg},
                 {ack, vtg}, {ack}},
        cut_case{"sentences_back_to_back", {rmc + gga + vtg}, {rmc, gga, vtg}, {}},
        cut_case{"sentence_waits_for_its_line_feed", {gga.substr(0, gga.size() - 1)}, {}, {}},
        cut_case{"short_start_waits", {"$GP"}, {}, {}},
        // Proprietary sentences and other talkers' are cut like "$G" ones.
        cut_case{"proprietary_then_sentence", {pubx + gga}, {pubx, gga}, {}},
        cut_case{"proprietary_alone_flushed_as_is", {pubx}, {pubx}, {}},
        cut_case{"noise_without_any_start", {"garbage\r\n"}, {"garbage\r\n"}, {}},
        cut_case{"sync_byte_without_second_sync", {"\xB5xyzuvw" + vtg}, {"\xB5xyzuvw", vtg}, {}},
        // Unrecognised runs join up to their line end, across reads: a stream of false
        // starts does not become one message per byte.
        cut_case{"false_starts_join_up_to_a_line_end", {"$$$", "$$$$x\r\n", "$$", "$$$$$$"},
                 {"$$$$$$$x\r\n", "$$$"}, {}},
        cut_case{"proprietary_sentences_stay_apart", {pubx + pubx + gga}, {pubx, pubx, gga}, {}},
        cut_case{"a_frame_ends_a_run", {"$$$$$$" + ack + "$$$$$$" + vtg}, {"$$$$$$", ack, "$$$$$$", vtg}, {ack}}),
    [](const auto &info) { return std::string(info.param.what); });

// Text the daemon injects (a "$GPTXT" from busvard or an input) may be queued between
// any two reads: it must land between messages, never inside one, wherever the reads
// split the stream. The receiver's own sentences of other talkers and makers count too.
TEST_F(gps_test, injected_text_never_lands_inside_a_sentence)
{
    const std::string sdhdg = "$SDHDG,229.8,,,1.3,E*36\r\n";
    const std::string xdr = "$IIXDR,C,,C,AIRTEMP,A,-1.0,D,HEEL,A,2.9,D,TRIM,P,,B,BARO,A,-3.9,D,RUDDER*29\r\n";
    const std::string digits = "$1A,2*00\r\n"; // an address may hold digits
    const std::string injected = "$GPTXT,CAN,speed,12.5*17\r\n";
    const struct {
        const char *what;
        std::vector<std::string> messages;
    } streams[] = {
        {"heading", {sdhdg}},
        {"ublox_proprietary", {pubx}},
        {"mixed", {sdhdg, gga, xdr, pubx, ack, digits, sdhdg}},
    };
    start();
    for (const auto &s : streams) {
        std::string stream;
        for (const std::string &m : s.messages)
            stream += m;
        for (std::size_t split = 1; split < stream.size(); ++split) {
            SCOPED_TRACE(std::string(s.what) + " split at " + std::to_string(split));
            send(stream.substr(0, split));
            gpio_gps_enqueue(&service, injected.data(), static_cast<int>(injected.size()));
            send(stream.substr(split));
            std::vector<std::string> got = queued();
            const auto at = std::find(got.begin(), got.end(), injected);
            ASSERT_NE(at, got.end());
            got.erase(at);
            EXPECT_EQ(got, s.messages);
            ASSERT_EQ(service.ingest->fill, 0);
            gps_drain(&service);
        }
    }
}

// A sentence that never ends is held no longer than the buffer allows: the overflow
// passes its bytes on, as it does for a "$G" sentence, and what follows is cut as ever.
TEST_F(gps_test, a_sentence_without_line_end_leaves_through_overflow)
{
    start(128);
    const std::string endless = "$PUBX,00," + std::string(111, 'x'); // 120 bytes, no line end
    gpio_gps_ingest_bytes(&service, endless.data(), static_cast<int>(endless.size()));
    EXPECT_TRUE(queued().empty()) << "waits for its line feed while there is room";
    const std::string tail = std::string(20, 'y') + "\r\n";
    const std::string more = tail + gga;
    gpio_gps_ingest_bytes(&service, more.data(), static_cast<int>(more.size()));
    EXPECT_TRUE(logged(LOG_WARNING, "Not enough space in buffer, need " + std::to_string(more.size()) +
                                        ", got 8\n"));
    const std::vector<std::string> expected = {endless, tail, gga};
    EXPECT_EQ(queued(), expected);
}

TEST_F(gps_test, a_frame_the_engine_consumes_is_not_queued)
{
    peers().engine_result = 0;
    start();
    send(ack + rmc);
    EXPECT_EQ(peers().frames, std::vector<std::string>{ack});
    EXPECT_EQ(queued(), std::vector<std::string>{rmc});
}

// With gps_bufsize 128 and 10 bytes held, 120 more bytes do not fit: the held bytes
// leave as one message before the new bytes go in, and nothing is lost. (The reader
// itself takes no more than the free space while there is any: see below.)
TEST_F(gps_test, overflow_flushes_the_held_bytes_first)
{
    start(128);
    EXPECT_TRUE(logged(LOG_DEBUG, "GPS Buffer size: 128\n"));
    const std::string held = "$GPGGA,123"; // a sentence that never ends
    send(held);
    ASSERT_EQ(service.ingest->fill, 10);
    std::string next = rmc + gga;
    next.resize(120, 'x');
    gpio_gps_ingest_bytes(&service, next.data(), static_cast<int>(next.size()));
    EXPECT_TRUE(logged(LOG_WARNING, "Not enough space in buffer, need 120, got 118\n"));
    const std::vector<std::string> expected = {held, rmc};
    EXPECT_EQ(queued(), expected);
    EXPECT_EQ(std::string(service.ingest->data.data(), service.ingest->fill), next.substr(rmc.size()));
}

// A frame that declares more payload than the buffer holds can never complete: it goes
// out through the overflow path, with every byte.
TEST_F(gps_test, frame_longer_than_the_buffer_leaves_through_overflow)
{
    start(128);
    const std::string header = ubx_frame(0x0A, 0x04, std::string(200, 'p')).substr(0, 120);
    send(header);
    send(std::string(120, 'q'));
    std::string all;
    for (const std::string &m : queued())
        all += m;
    all.append(service.ingest->data.data(), service.ingest->fill);
    EXPECT_EQ(all, header + std::string(120, 'q'));
    EXPECT_TRUE(peers().frames.empty());
}

// A read takes the free space, up to one read; a full buffer (a message longer than the
// capacity) takes a whole read, which the overflow rule then passes on.
TEST_F(gps_test, read_size_is_the_free_space)
{
    struct {
        int capacity, fill, size;
    } cases[] = {{512, 0, 120}, {512, 392, 120}, {512, 393, 119}, {512, 511, 1},
                 {512, 512, 120}, {120, 0, 120}, {120, 119, 1}, {120, 120, 120}, {4096, 4000, 96}};
    for (const auto &c : cases) {
        gps_ingest in;
        in.capacity = c.capacity;
        in.fill = c.fill;
        EXPECT_EQ(gps_ingest_read_size(in), c.size) << c.capacity << " " << c.fill;
    }
}

// Frames longer than the capacity less one read fit the buffer and complete whole, here
// one of exactly the capacity after a sentence that shifts it against the reads.
TEST_F(gps_test, a_frame_as_long_as_the_buffer_completes)
{
    start();
    const std::string frame = ubx_frame(0x01, 0x35, std::string(504, '\x0c')); // NAV-SAT
    ASSERT_EQ(frame.size(), 512u);
    const std::string stream = vtg + frame + gga + frame + rmc;
    for (std::size_t pos = 0; pos < stream.size(); pos += 120)
        send(stream.substr(pos, 120));
    const std::vector<std::string> expected = {vtg, frame, gga, frame, rmc};
    EXPECT_EQ(queued(), expected);
    EXPECT_EQ(peers().frames, (std::vector<std::string>{frame, frame}));
    for (const auto &l : captured_log())
        EXPECT_NE(l.text.rfind("Not enough space", 0), 0u) << l.text;
}

TEST_F(gps_test, buffer_capacity)
{
    struct {
        int bufsize, capacity;
    } cases[] = {{0, 512}, {-5, 512}, {128, 128}, {120, 120}, {64, 120}, {1, 120}, {4096, 4096}};
    for (const auto &c : cases)
        EXPECT_EQ(gps_ingest_capacity(c.bufsize), c.capacity) << c.bufsize;
}

// A gps_bufsize below one read: the buffer is raised to 120 bytes, so one read always
// fits after the overflow flush and a whole sentence still fits.
TEST_F(gps_test, small_buffer_takes_a_full_read)
{
    start(40);
    EXPECT_TRUE(logged(LOG_DEBUG, "GPS Buffer size: 120\n"));
    std::string read = gga + "$GPGSV,1";
    read.resize(120, 'z');
    send(read);
    send(read);
    ASSERT_GE(queued().size(), 2u);
    EXPECT_EQ(queued()[0], gga);
    EXPECT_LE(service.ingest->fill, service.ingest->capacity);
}

// A receiver whose line is gone (hang-up, USB unplugged) stays readable and fails on
// every pass: the daemon logs it once and stops reading, as "gps off" would.
TEST_F(gps_test, a_line_that_hangs_up_stops_reading)
{
    start();
    send(vtg);
    const int fd = service.fd;
    ASSERT_GT(fd, 0);
    close(receiver);
    receiver = -1;
    drain_loop();
    drain_loop();
    EXPECT_EQ(service.fd, -1);
    int lines = 0;
    for (const auto &l : captured_log())
        lines += l.text.rfind("reading from GPS failed", 0) == 0;
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(sys_remove_fd(fd), SYS_ERR_NOT_FOUND); // no longer watched
    EXPECT_EQ(queued(), std::vector<std::string>{vtg});
}

// A receiver writing "$" without end: the runs join, and the queue stops at its memory
// limit however fast the line is; what is dropped is logged once per drain and counted.
TEST_F(gps_test, a_flood_of_false_starts_is_bounded)
{
    start();
    std::string sent;
    for (int i = 0; i < 100; ++i) {
        send(std::string(120, '$'));
        sent += std::string(120, '$');
    }
    std::string got;
    for (const std::string &m : queued()) {
        EXPECT_LE(m.size(), 512u);
        got += m;
    }
    got.append(service.ingest->data.data(), service.ingest->fill);
    EXPECT_EQ(got, sent);
    EXPECT_LE(queued().size(), sent.size() / 500 + 2);
    EXPECT_EQ(service.ingest->dropped, 0u);
}

TEST_F(gps_test, the_queue_holds_at_most_its_limit)
{
    service.queue_limit = 1050;
    start();
    const std::string message = "$GPTXT," + std::string(88, 'x') + "*00\r\n"; // 100 bytes
    for (int i = 0; i < 10; ++i)
        gpio_gps_enqueue(&service, message.data(), static_cast<int>(message.size()));
    // 164 bytes each with the record: six fit in 1050.
    EXPECT_EQ(queued().size(), 6u);
    EXPECT_EQ(service.ingest->queued_bytes, 6 * (100 + GPS_MESSAGE_OVERHEAD));
    EXPECT_EQ(service.ingest->dropped, 4u);
    // A small message still fits the rest (66 bytes); unrecognised bytes that would join
    // it count as well.
    gpio_gps_ingest_bytes(&service, "\x01\x02", 2);
    EXPECT_EQ(queued().size(), 7u);
    EXPECT_EQ(service.ingest->dropped, 4u);
    gpio_gps_ingest_bytes(&service, "\x03", 1);
    EXPECT_EQ(queued().size(), 7u);
    EXPECT_EQ(queued().back(), "\x01\x02");
    EXPECT_EQ(service.ingest->dropped, 5u);

    gps_drain(&service);
    int lines = 0;
    for (const auto &l : captured_log())
        if (l.text.rfind("GPS queue full", 0) == 0) {
            ++lines;
            EXPECT_EQ(l.priority, LOG_WARNING);
            EXPECT_EQ(l.text, "GPS queue full (1050 bytes), 5 messages dropped\n");
        }
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(service.ingest->queued_bytes, 0);
    // Room again after the drain; a drain without drops logs nothing more.
    for (int i = 0; i < 6; ++i)
        gpio_gps_enqueue(&service, message.data(), static_cast<int>(message.size()));
    EXPECT_EQ(queued().size(), 6u);
    gps_drain(&service);
    lines = 0;
    for (const auto &l : captured_log())
        lines += l.text.rfind("GPS queue full", 0) == 0;
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(service.ingest->dropped, 5u); // the count stays for "gps_queue"
}

TEST_F(gps_test, enqueue_keeps_a_terminated_private_copy)
{
    start();
    std::string text = "$GPTXT,01,01,02,hi*00\r\n";
    gpio_gps_enqueue(&service, text.data(), static_cast<int>(text.size()));
    text[1] = 'X';
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0], "$GPTXT,01,01,02,hi*00\r\n");
    EXPECT_EQ(service.ingest->queue.front().c_str()[text.size()], '\0');
}

} // namespace
