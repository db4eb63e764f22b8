// The NMEA feed reader: which bytes it consumes, which it keeps, what it publishes.
#include "gprmc.h"
#include "nmea.h"
#include "support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <syslog.h>

#include <vector>

namespace {

// catcher records the text of each nmea message it is notified of and ignores other message types.
struct catcher : observer {
    std::vector<std::string> texts;
    void update(message &m) override
    {
        // dynamic_cast yields null for messages that are not nmea, so those are skipped.
        if (auto *n = dynamic_cast<nmea *>(&m))
            texts.push_back(n->data());
    }
};

const std::string rmc = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";
const std::string gga = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
// Fields appear sorted by name and joined with commas; the GGA gives altitude, hdop, nsat and
// quality, and the RMC gives the rest.
const std::string published = "altitude=545.4,direction=084.4,hdop=0.9,hemi_ew=E,hemi_ns=N,latitude=4807.038,"
                              "longitude=01131.000,nsat=08,quality=1,speed=022.4,status=A,time=123519";

struct reader : ::testing::Test {
    // Built with -1, so the reader has no real descriptor and receives input only through feed.
    gprmc r{-1};
    catcher seen;
    void SetUp() override { r.attach(&seen); }
};

} // namespace

TEST_F(reader, rmc_then_gga_in_one_write_publishes_one_fix_in_field_order)
{
    // An RMC sets flag bit 0 and a GGA sets bit 1. Once both are seen, one fix is published, and
    // flags and fields are cleared for the next pair.
    r.feed(rmc + gga);
    ASSERT_EQ(seen.texts.size(), 1u);
    EXPECT_EQ(seen.texts[0], published);
    EXPECT_EQ(r.flags(), 0);
    EXPECT_TRUE(r.fields().empty());
}

TEST_F(reader, second_rmc_replaces_the_first)
{
    // A second RMC before the GGA overwrites the stored RMC fields, so the published fix carries
    // only the later RMC's values.
    r.feed("$GPRMC,000001,V,0000.000,N,00000.000,E,0,0,010100,,,N*00\r\n" + rmc + gga);
    ASSERT_EQ(seen.texts.size(), 1u);
    EXPECT_EQ(seen.texts[0], published);
}

TEST_F(reader, sentence_split_over_reads_waits_for_the_carriage_return)
{
    const std::string all = rmc + gga;
    // The input arrives 7 bytes at a time; a sentence is parsed only when its carriage return
    // arrives, so partial text is kept between feeds.
    for (std::size_t i = 0; i < all.size(); i += 7)
        r.feed(all.substr(i, 7));
    ASSERT_EQ(seen.texts.size(), 1u);
    EXPECT_EQ(seen.texts[0], published);
}

TEST_F(reader, talker_id_and_case_do_not_matter)
{
    // "$GN" counts as RMC, and the lower-case "lgga" counts as GGA. A lone "\r" ends each
    // sentence, and nsat "7" is published as written.
    r.feed("$GNRMC,1,A,4717.1234,N,00833.9150,E,10.5,5,x*00\r$Glgga,1,2,3,4,5,2,7,1.5,400,M*00\r");
    ASSERT_EQ(seen.texts.size(), 1u);
    EXPECT_EQ(seen.texts[0], "altitude=400,direction=5,hdop=1.5,hemi_ew=E,hemi_ns=N,latitude=4717.1234,"
                             "longitude=00833.9150,nsat=7,quality=2,speed=10.5,status=A,time=1");
}

TEST_F(reader, empty_fields_become_zero)
{
    // Empty numeric and hemisphere fields are stored as "0", while status and time keep their
    // text. With only the RMC seen, flags is 1 and nothing is published yet.
    r.feed("$GPRMC,123519,V,,,,,,,230394,,,N*53\r");
    const auto &f = r.fields();
    for (const char *name : {"latitude", "longitude", "speed", "direction", "hemi_ns", "hemi_ew"})
        EXPECT_EQ(f.at(name), "0") << name;
    EXPECT_EQ(f.at("status"), "V");
    EXPECT_EQ(f.at("time"), "123519");
    EXPECT_EQ(r.flags(), 1);
    // An all-empty GGA still completes the pair, and its quality is published as 0.
    r.feed("$GPGGA,123519,,,,,,,,,M,,M,,*47\r");
    ASSERT_EQ(seen.texts.size(), 1u);
    EXPECT_NE(seen.texts[0].find("quality=0"), std::string::npos);
}

TEST_F(reader, consumption_rules)
{
    const struct {
        const char *name;
        std::string input;
        std::string left; // what stays in the buffer
        int flags;
    } cases[] = {
        {"other sentences are consumed and ignored", "$GPGSV,1,1,00*79\r$GPVTG,,T,,M*00\r", "", 0},
        {"garbage before $G is dropped", "xx$$yy$GPGSV,1*00\r", "", 0},
        {"line feed stays until the next $G", "$GPGSV,1*00\r\n", "\n", 0},
        {"incomplete sentence waits", "junk$GPRMC,1,A", "$GPRMC,1,A", 0},
        {"$ not followed by G is kept", "abc$PUBX,00*00\r", "abc$PUBX,00*00\r", 0},
        {"lone $ at the end is kept", "abc$", "abc$", 0},
        {"the G after $ is case-sensitive", "$gpgga,1\r", "$gpgga,1\r", 0},
        {"RMC with fields missing is skipped", "$GPRMC,1,A,4717.1\r", "", 0},
        {"GGA with fields missing is skipped", "$GPGGA,1,2,3,4,5,1,8,0.9\r", "", 0},
        {"$G alone is consumed", "$G\r", "", 0},
        {"RMC sets bit 0", rmc, "\n", 1},
        {"GGA sets bit 1", gga, "\n", 2},
    };
    for (const auto &c : cases) {
        // Each case uses its own reader, so buffer and flags left by one input never reach the
        // next.
        gprmc fresh(-1);
        fresh.feed(c.input);
        EXPECT_EQ(fresh.buffer(), c.left) << c.name;
        EXPECT_EQ(fresh.flags(), c.flags) << c.name;
    }
}

TEST_F(reader, dollar_g_followed_later_completes_a_kept_prefix)
{
    // "abc$" stays whole until the "G" arrives. Then "$G" is found across the two feeds, "abc" is
    // dropped and the GSV sentence is consumed.
    r.feed("abc$");
    r.feed("GPGSV,1*00\r");
    EXPECT_EQ(r.buffer(), "");
}

TEST_F(reader, buffer_stays_bounded_without_carriage_return)
{
    // Every other chunk starts a new "$G". The buffer may go past buffer_limit by at most one
    // chunk, so growth stays bounded however long the feed runs without "\r".
    const std::string chunk(1024, 'A');
    for (int i = 0; i < 1024; ++i) { // 1 MB without a carriage return
        r.feed(i % 2 ? chunk : "$G" + chunk);
        ASSERT_LE(r.buffer().size(), gprmc::buffer_limit + 1024);
    }
    // The "\r" ends the oversized text, and the RMC/GGA pair after it is still parsed and
    // published.
    r.feed("\r" + rmc + gga);
    ASSERT_EQ(seen.texts.size(), 1u);
    EXPECT_EQ(seen.texts[0], published);
}

TEST_F(reader, partial_sentence_survives_the_cap)
{
    // An endless first "sentence", then the start of a real one.
    r.feed("$GPRMC" + std::string(gprmc::buffer_limit, 'x') + "$GPRMC,123519,A,4807.038");
    EXPECT_EQ(r.buffer(), "$GPRMC,123519,A,4807.038");
    r.feed(",N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r" + gga);
    ASSERT_EQ(seen.texts.size(), 1u);
    EXPECT_EQ(seen.texts[0], published);
}

TEST(nmea, parse_get_format)
{
    nmea m;
    // set_data splits on commas into name=value pairs and skips entries without "=".
    m.set_data(published + ",noequals,time=999");
    EXPECT_EQ(m.get("latitude"), "4807.038");
    EXPECT_EQ(m.get("time"), "123519"); // the first value of a name wins
    EXPECT_EQ(m.get("unknown"), "");
    // get on an unknown name returns "" and also adds the name to fields, as std::map::operator[]
    // does.
    EXPECT_EQ(m.fields().count("unknown"), 1u);
    EXPECT_EQ(m.fields().count("noequals"), 0u);
    const auto f = m.format();
    EXPECT_EQ(f.first, "nmea");
    // format names the kind "nmea" and builds a semicolon-separated line. It carries time,
    // latitude, longitude, altitude, direction and speed in that order, then the status "A"; the
    // other items do not come from these fields.
    EXPECT_EQ(f.second, "100;0;2;123519;4807.038;01131.000;545.4;084.4;022.4;0;A;0;tracking;\n");
    EXPECT_NE(m.stamp().tv_sec, 0);
}

namespace {

// The position listener on an ephemeral loopback port, on a cleared loop.
struct listener : ::testing::Test {
    // manual_clock lets the tests move time by hand, so the refusal-log window and the one-second
    // pause do not depend on real time.
    log_recorder log;
    manual_clock clock;
    gprmc l{"127.0.0.1", 0};
    int port = 0;
    std::vector<int> clients;
    void SetUp() override
    {
        // The daemon is a process-wide singleton. Its descriptors and timers are cleared before
        // and after each test, so registrations cannot carry over between tests.
        usl_daemon::instance().clear_fd();
        usl_daemon::instance().clear_timer();
        ASSERT_EQ(l.create_listener(), 0);
        sockaddr_in a{};
        socklen_t size = sizeof a;
        // The listener was given port 0, so the actual port is read back from its socket for
        // clients to connect to.
        getsockname(l.fd(), reinterpret_cast<sockaddr *>(&a), &size);
        port = ntohs(a.sin_port);
    }
    void TearDown() override
    {
        for (int c : clients)
            close(c);
        usl_daemon::instance().clear_fd();
        usl_daemon::instance().clear_timer();
    }
    int client()
    {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Client sockets are recorded so TearDown closes them even when an assertion ends a test
        // early.
        clients.push_back(c);
        return c;
    }
    void connect_to(int c) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    // True when the client's connection was closed by quarn, false while it stays open.
    static bool closed_by_quarn(int c)
    {
        pollfd p{c, POLLIN, 0};
        char byte;
        // Waits up to 200 ms for readability. Only a zero-byte recv, meaning the peer closed,
        // gives true; a timeout or received data gives false.
        return poll(&p, 1, 200) > 0 && recv(c, &byte, 1, MSG_DONTWAIT) == 0;
    }
    int refusal_lines() const
    {
        int n = 0;
        for (const auto &line : log.lines)
            n += line.second.rfind("QUARN refusing a feed connection: 4 feeds connected already", 0) == 0;
        return n;
    }
};

} // namespace

TEST_F(listener, keeps_four_feeds_and_closes_further_ones_with_a_log_line)
{
    // pump after each connect lets the listener handle it before the next client arrives, so the
    // order of acceptance is fixed.
    for (int i = 0; i < 6; ++i) {
        connect_to(client());
        pump();
    }
    EXPECT_EQ(l.live_readers(), gprmc::max_feeds);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(closed_by_quarn(clients[i]), i >= 4) << i;
    EXPECT_TRUE(log.has(LOG_WARNING, "QUARN refusing a feed connection: 4 feeds connected already"));
    EXPECT_EQ(refusal_lines(), 1) << "the second refusal within 10 s is only counted";

    // A feed that goes makes room for a new one.
    close(clients[0]);
    // The pump lets quarn see the closed feed and free its slot before the new client connects.
    pump();
    connect_to(client());
    pump();
    EXPECT_FALSE(closed_by_quarn(clients[6]));
    EXPECT_EQ(l.live_readers(), gprmc::max_feeds);

    // Once refusal_log_seconds have passed, the next refusal is logged again, with the one refusal
    // that was only counted (the sixth client).
    clock.advance(gprmc::refusal_log_seconds);
    connect_to(client());
    pump();
    EXPECT_TRUE(closed_by_quarn(clients[7]));
    EXPECT_TRUE(log.has(LOG_WARNING,
                        "QUARN refusing a feed connection: 4 feeds connected already (1 more refused before)"));
}

TEST_F(listener, out_of_descriptors_pauses_for_a_second_instead_of_spinning)
{
    const int c = client();
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    // dup returns the lowest free descriptor. Closing it and setting the soft limit to that number
    // leaves no descriptor for accept.
    const int lowest_free = dup(0);
    close(lowest_free);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest_free); // no further descriptor for anyone
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    connect_to(c);
    // Twenty pumps yield a single failure log line and a paused listener, which shows that accept
    // is not retried on every loop pass.
    pump(20);
    const bool paused = l.paused();
    const int failures = log.count("QUARN accepting a feed connection failed: Too many open files; "
                                   "trying again every second");
    // The limit is restored before the checks run, so a failed expectation cannot leave the
    // process short of descriptors.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(paused);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(l.live_readers(), 0u);

    // Descriptors are available again, but accepting resumes only after the manual clock moves one
    // second.
    pump(); // descriptors are free again, but the second has not passed
    EXPECT_EQ(l.live_readers(), 0u);
    clock.advance(1);
    pump();
    EXPECT_FALSE(l.paused());
    EXPECT_EQ(l.live_readers(), 1u);
    EXPECT_FALSE(closed_by_quarn(c));
    EXPECT_TRUE(log.has(LOG_INFO, "QUARN accepting feed connections again"));
}
