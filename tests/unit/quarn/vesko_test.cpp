// The protocol end to end against a hand-driven server end in this process.
#include "crc16.h"
#include "frames.h"
#include "nmea.h"
#include "quarnmsg.h"
#include "sha256.h"
#include "support.h"
#include "vesko.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <set>

namespace {

// H starts every message in both directions and E separates fields inside a record; ID is the
// identity handed to the client through set_id.
const std::string H = "\xA3\xA3.", E = "\x04", ID = "356000000000001";

// Turns each pair of hex digits into one byte; a trailing odd digit is ignored and a non-hex pair
// makes std::stoi throw.
std::string from_hex(const std::string &hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// One position message as the server decodes it.
struct decoded {
    std::string uuid;
    int sequence = -1;
    // head holds the E-separated fields before the record's '@', body the fields after it.
    std::vector<std::string> head, body;
};

// Checks the layout: H "MS", 8 hex digits giving the hex payload's length, ",uuid,0@", the payload
// in hex and its 4-digit CRC; the payload is H "2", a 2-digit sequence, a 4-digit length, "0000",
// the length again, the record between 0x02 and 0x03, and the record's CRC.
decoded decode_ms(const std::string &ms)
{
    decoded d;
    EXPECT_EQ(ms.substr(0, 5), H + "MS");
    const std::size_t comma1 = ms.find(','), comma2 = ms.find(',', comma1 + 1), at = ms.find('@');
    // Example: "00000010" declares 16 hex characters, that is 8 payload bytes.
    const std::size_t declared = std::stoul(ms.substr(5, 8), nullptr, 16);
    d.uuid = ms.substr(comma1 + 1, comma2 - comma1 - 1);
    EXPECT_EQ(ms.substr(comma2, at - comma2 + 1), ",0@");
    const std::string body = ms.substr(at + 1);
    const std::string hex = body.substr(0, body.size() - 4);
    EXPECT_EQ(hex.size(), declared);
    EXPECT_EQ(crc16_hex(hex), body.substr(body.size() - 4));
    const std::string air = from_hex(hex);
    EXPECT_EQ(air.substr(0, 4), H + "2");
    d.sequence = std::stoi(air.substr(4, 2), nullptr, 16);
    const int len = std::stoi(air.substr(6, 4), nullptr, 16);
    EXPECT_EQ(air.substr(10, 4), "0000");
    EXPECT_EQ(std::stoi(air.substr(14, 4), nullptr, 16), len);
    const std::string record = air.substr(18, static_cast<std::size_t>(len));
    EXPECT_EQ(crc16_hex(record), air.substr(18 + static_cast<std::size_t>(len)));
    EXPECT_EQ(record.front(), '\x02');
    EXPECT_EQ(record.back(), '\x03');
    const std::string inner = record.substr(1, record.size() - 2);
    const std::size_t split = inner.find('@');
    std::string part;
    // Appending E to the head makes its last field end like the rest; in the body a field is kept
    // only once its E arrives, so trailing text without one is dropped.
    for (char ch : inner.substr(0, split) + E) {
        if (ch == E[0]) { d.head.push_back(part); part.clear(); } else part += ch;
    }
    for (char ch : inner.substr(split + 1)) {
        if (ch == E[0]) { d.body.push_back(part); part.clear(); } else part += ch;
    }
    return d;
}

// Cuts a byte stream of client messages at each head.
std::vector<std::string> split_messages(const std::string &stream)
{
    std::vector<std::string> out;
    std::size_t at = stream.find(H);
    while (at != std::string::npos) {
        // The search restarts 3 bytes on, past the head just found; any bytes before the first
        // head are discarded.
        const std::size_t next = stream.find(H, at + 3);
        out.push_back(stream.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return out;
}

std::string server_request(const std::string &record_text, const std::string &uuid = "AAAAAAAA-0000-4000-8000-000000000001")
{
    // Wraps the record as an air message with sequence 3, then as an MS message under the given
    // UUID, the way the server would send it.
    const std::string air = air_message(3, record_text);
    return ms_message(uuid, air);
}

struct protocol : ::testing::Test {
    manual_clock clock;
    log_recorder log;
    loopback_server server;
    std::unique_ptr<vesko> v;

    // Username, password and the interval in seconds; the interval of 3 is why the tests wait 3
    // ticks.
    vesko_settings settings{"tom", "secret", 3};

    void SetUp() override { start(); }
    void TearDown() override { v.reset(); }
    // The protocol made (again) with `settings`, connected to the server.
    void start()
    {
        // The old protocol goes before the old peer is closed and forgotten; accept_one returns at
        // once while peer is set, so clearing it lets the new connection be accepted.
        v.reset();
        if (server.peer >= 0) {
            ::close(server.peer);
            server.peer = -1;
        }
        v = std::make_unique<vesko>("127.0.0.1", server.port, "", 0, settings);
        v->set_id(ID);
        // One pump lets the new connection reach the listener and write its init.
        pump();
        ASSERT_TRUE(server.accept_one());
    }
    std::string from_server(const std::string &text)
    {
        server.write(text);
        pump();
        return server.read_all();
    }
    void log_in()
    {
        // Discards the init so that only the answers to IA0 and LA0 are read.
        server.read_all();
        from_server(H + "IA0");
        from_server(H + "LA0");
        ASSERT_EQ(v->state(), vesko::LOGGED_IN);
    }
    void feed_fix(const std::string &lat = "4717.1234", const std::string &lon = "00833.9150")
    {
        nmea fix;
        fix.set_data("altitude=500,direction=054.7,hdop=0.9,hemi_ew=E,hemi_ns=N,latitude=" + lat +
                     ",longitude=" + lon + ",nsat=8,quality=1,speed=10.5,status=A,time=120000");
        v->update(fix);
    }
    // Seconds pass: the protocol's 1-second timer fires once per second.
    void tick_once()
    {
        // run_once(0) handles whatever the one-second step made due, without waiting.
        clock.advance(1);
        usl_daemon::instance().run_once(0);
    }
    std::string ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            tick_once();
        pump();
        return server.read_all();
    }
};

} // namespace

TEST_F(protocol, init_is_sent_at_start_byte_for_byte)
{
    EXPECT_EQ(v->state(), vesko::INIT_SENT);
    EXPECT_EQ(server.read_all(), H + "IR0IDENT=" + ID + ",ID=" + sha256_hex(ID) + "@");
}

TEST_F(protocol, init_answer_starts_login_with_a_fresh_nonce)
{
    server.read_all();
    const std::string login = from_server(H + "IA0");
    EXPECT_TRUE(log.has(LOG_INFO, "QUARN Init successful"));
    EXPECT_EQ(v->state(), vesko::LOGIN_SENT);
    const std::string prefix = H + "LR0IDENT=" + ID + ",NAME=tom,PW=";
    // The password field is 64 hex digits of SHA-256 over password plus nonce, then the 64-digit
    // nonce, then '@'.
    ASSERT_EQ(login.size(), prefix.size() + 128 + 1) << login;
    ASSERT_EQ(login.substr(0, prefix.size()), prefix);
    ASSERT_EQ(login.back(), '@');
    const std::string hash = login.substr(prefix.size(), 64), nonce = login.substr(prefix.size() + 64, 64);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hash, sha256_hex("secret" + nonce));

    // Three seconds without LA make the client resend the login with a new nonce.
    const std::string again = ticks(3);
    EXPECT_TRUE(log.has(LOG_INFO, "Resending login\n"));
    ASSERT_EQ(again.substr(0, prefix.size()), prefix);
    ASSERT_GE(again.size(), prefix.size() + 128);
    EXPECT_NE(again.substr(prefix.size() + 64, 64), nonce);
}

// Positive answers without a head act like headed ones, while a headless IN0 changes nothing and
// logs nothing; AA0, MA and unknown types stay silent, and IA0 restarts the login even when logged
// in.
TEST_F(protocol, answers_with_and_without_head)
{
    const struct {
        std::string text;
        int state_after;
        std::string log;
    } cases[] = {
        {"IN0", vesko::INIT_SENT, ""},
        {H + "IN0", vesko::INIT_SENT, "Sending messages failed: Init failed\n"},
        {"IA0", vesko::LOGIN_SENT, "QUARN Init successful"},
        {H + "LN0", vesko::LOGIN_SENT, "Sending messages failed: Login failed\n"},
        {"LA0\n", vesko::LOGGED_IN, "QUARN Login successful"},
        {H + "AA0", vesko::LOGGED_IN, ""},
        {H + "AN0", vesko::LOGGED_IN, "Sending messages failed: Keep alive nacked\n"},
        {H + "MN0000,X,0@", vesko::LOGGED_IN, "Sending messages failed: POS message nacked\n"},
        {"MA", vesko::LOGGED_IN, ""},
        {H + "XY0", vesko::LOGGED_IN, ""},
        {H + "IA0", vesko::LOGIN_SENT, "QUARN Init successful"}, // from any state
    };
    for (const auto &c : cases) {
        // Cleared for each case, so each case's expected line is counted on its own.
        log.lines.clear();
        from_server(c.text);
        EXPECT_EQ(v->state(), c.state_after) << c.text;
        if (c.log.empty())
            EXPECT_TRUE(log.lines.empty()) << c.text << ": " << (log.lines.empty() ? "" : log.lines[0].second);
        else
            EXPECT_EQ(log.count(c.log), 1) << c.text;
    }
}

TEST_F(protocol, keep_alive_every_interval_without_positions)
{
    log_in();
    // With the 3-second interval the first two seconds after login send nothing and the third
    // sends a keep-alive, then again every third second.
    EXPECT_EQ(ticks(2), "");
    EXPECT_EQ(ticks(1), H + "AR0");
    EXPECT_EQ(ticks(3), H + "AR0");
}

TEST_F(protocol, positions_every_interval_decode_to_the_feed)
{
    log_in();
    std::set<std::string> uuids;
    for (int round = 0; round < 3; ++round) {
        feed_fix();
        const std::string sent = ticks(3);
        const decoded d = decode_ms(sent);
        uuids.insert(d.uuid);
        // Air sequences start at 1 and rise by one with each position message.
        EXPECT_EQ(d.sequence, round + 1);
        ASSERT_EQ(d.head.size(), 4u);
        EXPECT_EQ(d.head[0], ID);
        EXPECT_EQ(d.head[1], "8101");
        EXPECT_EQ(d.head[2], "1");
        EXPECT_EQ(d.head[3], std::to_string(clock.seconds));
        // Worked numbers: 47°17.1234' is 47.28539°, sent as 47285390 millionths of a degree; speed
        // 10.5 becomes 19446, that is 10.5 × 1852; direction 054.7 is cut to 54; the time fields
        // equal the manual clock's seconds.
        EXPECT_EQ(d.body, (std::vector<std::string>{"47285390", "8565249", "19446", "54", "0", "3",
                                                    std::to_string(clock.seconds), "1"}));
    }
    // Each of the three messages gets its own UUID.
    EXPECT_EQ(uuids.size(), 3u);
    EXPECT_FALSE(v->has_position());
    EXPECT_EQ(ticks(3), H + "AR0"); // nothing new: keep-alive
}

TEST_F(protocol, ch1903_coordinates)
{
    settings.coordinates = "CH1903";
    start();
    log_in();
    feed_fix("4657.0648", "00726.3184"); // 46.95108, 7.43864: Bern
    const decoded d = decode_ms(ticks(3));
    // Bern lies near the Swiss grid's origin of 600000 east and 200000 north; the north value
    // comes first in the body.
    EXPECT_EQ(d.body[0], "199999");
    EXPECT_EQ(d.body[1], "600000");
}

TEST_F(protocol, air_sequence_wraps_after255_to_zero)
{
    settings.interval = 1;
    start();
    log_in();
    std::vector<int> sequences;
    for (int i = 0; i < 258; ++i) {
        feed_fix();
        tick_once();
        // Reads in batches of 16 ticks and once after the last tick; split_messages cuts the
        // concatenated MS messages apart.
        if (i % 16 == 15 || i == 257) {
            pump();
            for (const auto &m : split_messages(server.read_all()))
                sequences.push_back(decode_ms(m).sequence);
        }
    }
    ASSERT_EQ(sequences.size(), 258u);
    EXPECT_EQ(sequences[0], 1);
    // The 255th message carries 255 and the 256th wraps to 0, not 1.
    EXPECT_EQ(sequences[254], 255);
    EXPECT_EQ(sequences[255], 0);
    EXPECT_EQ(sequences[256], 1);
}

TEST_F(protocol, server_position_request_is_answered_at_the_next_tick_with_kind_zero)
{
    log_in();
    const std::string request = server_request("\x02" + ID + E + "8001" + E + "1" + E + "1700000000" + "\x03");
    EXPECT_EQ(from_server(request), ""); // no MA for a position request
    EXPECT_TRUE(v->immediate());
    EXPECT_EQ(ticks(1), ""); // no position yet: waits, no keep-alive either
    feed_fix();
    const decoded d = decode_ms(ticks(1)); // before the interval has passed
    // An answer to a request ends in "0", where interval positions end in "1".
    EXPECT_EQ(d.body.back(), "0");
    EXPECT_FALSE(v->immediate());
    // The keep-alive count restarts from this send: two quiet seconds, then AR0 on the third.
    EXPECT_EQ(ticks(2), "");
    EXPECT_EQ(ticks(1), H + "AR0");
}

TEST_F(protocol, set_interval_command_is_acknowledged)
{
    log_in();
    const std::string request =
        server_request("\x02" + ID + E + "8301" + E + "1" + E + "1700000000" + "@10" + E + "5" + E + "\x03");
    const std::string answer = from_server(request);
    // request.substr(5, …) skips H and "MS", so the MA echoes the request's length, UUID and ",0",
    // closed by '@'.
    EXPECT_EQ(answer, H + "MA" + request.substr(5, request.find('@') - 5) + "@");
    EXPECT_EQ(v->interval(), 5);
    EXPECT_TRUE(log.has(LOG_INFO, "Setting interval to 5\n"));
    // The new 5-second interval governs the keep-alive: four quiet seconds, then AR0 on the fifth.
    EXPECT_EQ(ticks(4), "");
    EXPECT_EQ(ticks(1), H + "AR0");
}

TEST_F(protocol, corrupted_request_is_refused_with_mn)
{
    log_in();
    std::string request = server_request("\x02" + ID + E + "8001" + E + "1" + E + "1700000000" + "\x03");
    // size() − 5 is the last hex digit before the 4-digit CRC; swapping '0' and '1' keeps it valid
    // hex but breaks the CRC.
    request[request.size() - 5] = request[request.size() - 5] == '0' ? '1' : '0'; // a hex digit flips
    const std::string answer = from_server(request);
    EXPECT_EQ(answer, H + "MN" + request.substr(5, request.find('@') - 5) + "@");
    bool crc_logged = false;
    for (const auto &l : log.lines)
        crc_logged |= l.second.rfind("MSG_REQ: CRC mismatch: ", 0) == 0;
    EXPECT_TRUE(crc_logged);
    EXPECT_FALSE(v->immediate());
}

TEST_F(protocol, retransmit_store_keeps_until_ma_and_resends_first_after_login)
{
    settings.retransmit = true;
    start();
    log_in();
    feed_fix();
    const decoded first = decode_ms(ticks(3));
    feed_fix("4700.0000");
    const std::string second_text = ticks(3);
    const decoded second = decode_ms(second_text);
    EXPECT_EQ(v->store().size(), 2u);

    from_server(H + "MA00000000,FFFFFFFF-0000-4000-8000-000000000000,0@"); // unknown: nothing
    from_server(H + "MA");                                                // no UUID: nothing
    EXPECT_EQ(v->store().size(), 2u);
    // An MA naming a stored UUID removes exactly that entry.
    from_server(H + "MA00000000," + first.uuid + ",0@");
    EXPECT_EQ(v->store().size(), 1u);
    EXPECT_TRUE(v->store().contains(second.uuid));

    // Positions made while logged out are kept, not sent.
    server.drop();
    pump();
    EXPECT_EQ(v->state(), vesko::INIT_SENT);
    feed_fix();
    // Six seconds cover the init resend and the connection's retry time; the store grows to 2 with
    // the fix made while logged out.
    ticks(6); // the init is resent; once the retry time has passed it reconnects
    ASSERT_TRUE(server.accept_one());
    EXPECT_EQ(v->store().size(), 2u);
    const std::string reconnect = server.read_all();
    EXPECT_EQ(reconnect.find(H + "MS"), std::string::npos);
    EXPECT_NE(reconnect.find(H + "IR0"), std::string::npos);
    from_server(H + "IA0");
    const std::string after_login = from_server(H + "LA0");
    // The first text after login is the store's first entry, the one with the smallest UUID text,
    // resent as stored.
    EXPECT_EQ(after_login, *v->store().first());
}

TEST_F(protocol, without_retransmit_positions_while_logged_out_are_dropped)
{
    feed_fix();
    const std::string sent = ticks(3);
    // The client was never logged in here, so the fix is used up without being sent.
    EXPECT_EQ(sent.find(H + "MS"), std::string::npos);
    EXPECT_FALSE(v->has_position());
    EXPECT_EQ(v->store().size(), 0u);
    EXPECT_EQ(v->air_sequence(), 2); // the sequence number was used
}

TEST_F(protocol, server_down_for_a_while_then_back)
{
    log_in();
    const int port = server.port;
    server.drop();
    server.stop_listening();
    pump();
    EXPECT_EQ(v->state(), vesko::INIT_SENT);
    for (int i = 0; i < 20; ++i) // two minutes without a server
        ticks(3);
    // Over these 60 simulated seconds the init is resent three times while nothing listens.
    EXPECT_EQ(log.count("Resending init string\n"), 3);
    loopback_server back(port);
    std::string got;
    // Up to three rounds of three seconds let the retry time pass; the first bytes on the new
    // listener must be exactly the init.
    for (int i = 0; i < 3 && got.empty(); ++i) {
        ticks(3);
        if (back.accept_one())
            got = back.read_all();
    }
    EXPECT_EQ(got, H + "IR0IDENT=" + ID + ",ID=" + sha256_hex(ID) + "@");
}

TEST_F(protocol, bad_server_input_never_stops_the_client)
{
    log_in();
    // The inputs are 64 KiB of head bytes; MS messages that are cut short, claim more hex than
    // they send, carry non-hex with a matching CRC or declare FFFFFFFF characters; MA without a
    // head or with an empty UUID; NUL bytes; and bare separators.
    const std::string inputs[] = {
        std::string(64 * 1024, '\xA3'),
        H + "MS000000",
        H + "MS00000010,U,0@",
        H + "MS00000004,U,0@ZZZZ" + crc16_hex("ZZZZ"),
        H + "MSFFFFFFFF,U,0@00",
        "MA",
        H + "MA,",
        std::string("\0\0\0", 3),
        ",,,,",
        "@@@@",
    };
    for (const auto &in : inputs)
        from_server(in);
    EXPECT_EQ(v->state(), vesko::LOGGED_IN);
    // Only checks that at least five bytes arrive within three seconds.
    EXPECT_EQ(ticks(3).substr(0, 5).size(), 5u); // still talking
}

TEST_F(protocol, login_without_id_fails)
{
    vesko other("127.0.0.1", server.port, "", 0);
    // A protocol built without settings or set_id throws std::runtime_error on login instead of
    // sending.
    EXPECT_THROW(other.login(), std::runtime_error);
    settings.username.clear();
    start();
    log.lines.clear();
    v->login();
    EXPECT_TRUE(log.has(LOG_WARNING, "No username ('') or password('***')\n")); // never the password
    settings.password.clear();
    start();
    log.lines.clear();
    v->login();
    // With both fields empty the warning shows an empty password too; the mask appears only when a
    // password is set.
    EXPECT_TRUE(log.has(LOG_WARNING, "No username ('') or password('')\n"));
}
