// The link to the tracking server, driven against a listener in this process.
#include "quarnmsg.h"
#include "routemsg.h"
#include "routewatch.h"
#include "support.h"
#include "tcp_connection.h"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <syslog.h>

#include <cstring>

namespace {

// Keeps the text of quarnmsg and routemsg notifications only; any other message type reaching
// update is ignored.
struct recorder : observer {
    std::vector<std::string> texts;
    void update(message &m) override
    {
        if (dynamic_cast<quarnmsg *>(&m) || dynamic_cast<routemsg *>(&m))
            texts.push_back(m.data());
    }
};

// Members are built in declaration order, so the manual clock and log sink are installed before
// SetUp creates the connection; TearDown destroys the connection while the clock, sink and server
// still exist.
struct link : ::testing::Test {
    manual_clock clock;
    log_recorder log;
    loopback_server server;
    std::vector<std::string> states;
    recorder received;
    std::unique_ptr<tcp_connection> c;

    void SetUp() override { open_to(server.port); }
    void TearDown() override { c.reset(); }
    // Replaces any previous connection; the fixture's own address rides through the void* so the
    // captureless callback can append each state name.
    void open_to(int port)
    {
        c = std::make_unique<tcp_connection>("127.0.0.1", port, "", 0);
        c->set_state_callback([](int, const char *name, void *self) { static_cast<link *>(self)->states.push_back(name); },
                              this);
        c->attach(&received);
    }
    // On a fresh connection a send is what starts connecting; states is cleared afterwards so a
    // test sees only the transitions that follow.
    void connect_now()
    {
        c->send("hello");
        pump();
        ASSERT_TRUE(server.accept_one());
        ASSERT_EQ(c->state(), tcp_connection::CONNECTED);
        ASSERT_EQ(server.read_all(), "hello");
        states.clear();
    }
};

} // namespace

TEST_F(link, first_send_connects_and_writes)
{
    c->send("hello");
    pump();
    ASSERT_TRUE(server.accept_one());
    EXPECT_EQ(c->state(), tcp_connection::CONNECTED);
    EXPECT_EQ(server.read_all(), "hello");
    // Only the first two names and the last are checked, so any states in between are left
    // unchecked.
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], "SETUP");
    EXPECT_EQ(states[1], "CONNECTING");
    EXPECT_EQ(states.back(), "CONNECTED");
}

TEST_F(link, unreachable_server_queues_once_and_retries_after_the_retry_time)
{
    const int port = server.port;
    server.stop_listening();
    c->send("init");
    pump();
    // A non-blocking connect can learn of the refusal later; an empty send makes the connection
    // look at it again.
    if (c->state() == tcp_connection::CONNECTING) // the refusal may come a moment later
        c->send("");
    EXPECT_EQ(c->state(), tcp_connection::CLOSED);
    // Repeating a text that is already pending adds nothing, so three more "init" sends leave one
    // copy ahead of "keep".
    for (int i = 0; i < 3; ++i)
        c->send("init");
    c->send("keep");
    EXPECT_EQ(c->pending(), (std::vector<std::string>{"init", "keep"}));

    loopback_server back(port);
    // Four seconds after the failure it still waits and at five it retries, so the retry time is
    // more than 4 and at most 5 seconds on this clock.
    clock.advance(4);
    c->send("");
    EXPECT_EQ(c->state(), tcp_connection::CLOSED); // still inside the retry time
    clock.advance(1);
    c->send("");
    pump();
    ASSERT_TRUE(back.accept_one());
    if (c->state() != tcp_connection::CONNECTED)
        c->send("");
    EXPECT_EQ(c->state(), tcp_connection::CONNECTED);
    // Both queued texts go out in queue order once connected, and the queue empties.
    EXPECT_EQ(back.read_all(), "initkeep");
    EXPECT_TRUE(c->pending().empty());
}

TEST_F(link, clock_stepped_back_after_a_failure_retries_at_once)
{
    const int port = server.port;
    server.stop_listening();
    c->send("init");
    pump();
    if (c->state() == tcp_connection::CONNECTING)
        c->send("");
    ASSERT_EQ(c->state(), tcp_connection::CLOSED);
    loopback_server back(port);
    // Stepping three hours back makes the time since the failure negative; the connection treats
    // that as due rather than waiting the hours out.
    clock.advance(-3 * 3600);
    c->send("");
    pump();
    ASSERT_TRUE(back.accept_one());
    if (c->state() != tcp_connection::CONNECTED)
        c->send("");
    EXPECT_EQ(c->state(), tcp_connection::CONNECTED);
    EXPECT_EQ(back.read_all(), "init");
}

TEST_F(link, received_text_goes_to_observers_up_to_the_first_nul_of_each_chunk)
{
    connect_now();
    server.write("\xA3\xA3.IA0");
    pump();
    ASSERT_EQ(received.texts.size(), 1u);
    EXPECT_EQ(received.texts[0], "\xA3\xA3.IA0");
    // The explicit length of 8 keeps the NUL and "junk" in what is written, yet the observer sees
    // only "LA0".
    server.write(std::string("LA0\0junk", 8));
    pump();
    ASSERT_EQ(received.texts.size(), 2u);
    EXPECT_EQ(received.texts[1], "LA0");
}

// The server writes 256 KiB while the loop runs between writes, so the client reads as data
// arrives; each piece handed on stays within read_limit plus 1000 bytes of slack, no byte is lost
// and the link stays up.
TEST_F(link, flood_is_handed_on_in_bounded_pieces)
{
    connect_now();
    const std::string garbage(256 * 1024, 'G');
    std::size_t written = 0;
    while (written < garbage.size()) {
        // MSG_DONTWAIT returns -1 on a full socket buffer instead of blocking this single-threaded
        // test; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        const ssize_t n = ::send(server.peer, garbage.data() + written, garbage.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            written += static_cast<std::size_t>(n);
        usl_daemon::instance().run_once(10);
    }
    pump(20);
    std::size_t total = 0;
    for (const auto &t : received.texts) {
        EXPECT_LE(t.size(), tcp_connection::read_limit + 1000);
        total += t.size();
    }
    EXPECT_EQ(total, garbage.size());
    EXPECT_EQ(c->state(), tcp_connection::CONNECTED);
}

TEST_F(link, peer_close_is_logged_at_most_once_per_minute)
{
    connect_now();
    server.drop();
    pump();
    EXPECT_EQ(c->state(), tcp_connection::CLOSED);
    EXPECT_EQ(states, (std::vector<std::string>{"CLOSING", "CLOSED"}));
    EXPECT_EQ(log.count("TCP connection closed\n"), 1);

    // The close after 5 s comes within a minute of the logged one and adds no line; the close
    // after a further 61 s is logged again, making two.
    for (long wait : {5L, 61L}) {
        clock.advance(wait);
        c->send("again");
        pump();
        ASSERT_TRUE(server.accept_one());
        server.read_all();
        server.drop();
        pump();
    }
    EXPECT_EQ(log.count("TCP connection closed\n"), 2);
}

TEST_F(link, failed_write_closes_without_ending_the_process)
{
    connect_now();
    server.reset();
    // A send right after the reset can still succeed locally, so up to three sends are made until
    // one fails and closes the link.
    for (int i = 0; i < 3 && c->state() == tcp_connection::CONNECTED; ++i)
        c->send("after reset " + std::to_string(i));
    EXPECT_EQ(c->state(), tcp_connection::CLOSED);
    EXPECT_EQ(states.back(), "CLOSED");
    EXPECT_FALSE(c->pending().empty()); // the failed text waits for the next connection
}

TEST_F(link, route_change_restarts_an_open_link_only)
{
    routemsg m;
    m.set_data("ROUTE ADDED");
    c->update(m); // closed: only the log line
    EXPECT_TRUE(log.has(LOG_INFO, "Routing table changed, restarting connection\n"));
    EXPECT_TRUE(states.empty());

    connect_now();
    // An open link goes straight to CLOSED, with no CLOSING reported, and logs the line a second
    // time.
    c->update(m);
    EXPECT_EQ(c->state(), tcp_connection::CLOSED);
    EXPECT_EQ(states, (std::vector<std::string>{"CLOSED"}));
    EXPECT_EQ(log.count("Routing table changed, restarting connection\n"), 2);
}

TEST_F(link, pending_connect_is_polled_by_one_timer)
{
    // A listener whose queue is full leaves further connects pending.
    loopback_server full(0, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(full.port));
        connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(f);
    }
    open_to(full.port);
    c->send("x");
    if (c->state() != tcp_connection::CONNECTING) {
        for (int f : fillers)
            close(f);
        GTEST_SKIP() << "the kernel completed the connect at once";
    }
    c->send("y");
    c->send("z"); // three sends while connecting: still one poll timer
    // Up to three simulated seconds pass with one non-blocking loop round each, stopping early if
    // the state changes.
    for (int s = 0; s < 3 && c->state() == tcp_connection::CONNECTING; ++s) {
        clock.advance(1);
        usl_daemon::instance().run_once(0);
    }
    EXPECT_EQ(c->pending(), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(c->state(), tcp_connection::CONNECTING); // no connect timeout of its own
    for (int f : fillers)
        close(f);
}

// ---- route watch ----

namespace {
// Builds a netlink header followed by an rtmsg at the aligned payload offset; a nonzero size cuts
// (or zero-pads) the buffer while nlmsg_len still claims the full length.
std::string route_message(int type, int route_type, std::size_t size = 0)
{
    std::string buf(NLMSG_LENGTH(sizeof(rtmsg)), '\0');
    nlmsghdr h{};
    h.nlmsg_len = static_cast<__u32>(buf.size());
    h.nlmsg_type = static_cast<__u16>(type);
    rtmsg r{};
    r.rtm_family = AF_INET;
    r.rtm_type = static_cast<unsigned char>(route_type);
    std::memcpy(buf.data(), &h, sizeof h);
    std::memcpy(buf.data() + NLMSG_LENGTH(0), &r, sizeof r);
    if (size)
        buf.resize(size);
    return buf;
}
}

TEST(route_watch, unicast_changes_at_most_once_per_second)
{
    manual_clock clock;
    routewatch *w = nullptr;
    try {
        // Getting the singleton can throw; the test is then skipped rather than failed.
        w = &routewatch::instance();
    } catch (const std::exception &e) {
        GTEST_SKIP() << "no routing netlink here: " << e.what();
    }
    recorder seen;
    w->attach(&seen);
    const auto feed = [&](const std::string &m) { w->handle(m.data(), m.size()); };
    // The watcher lives for the process and remembers its last change: start each run of
    // this test well after the previous one.
    static int runs = 0;
    // Each run gets a fresh clock at 1000000, so the first run starts at 1000010, a repeated run
    // at 1001010, and so on.
    clock.advance(10 + 1000 * runs++);
    feed(route_message(RTM_NEWROUTE, RTN_UNICAST));
    feed(route_message(RTM_DELROUTE, RTN_UNICAST)); // same second
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"ROUTE ADDED"}));
    clock.advance(1);
    // None of these count: local and broadcast routes, a link message, a message cut to the header
    // plus 2 bytes, and 3 zero bytes shorter than any header.
    feed(route_message(RTM_NEWROUTE, RTN_LOCAL));
    feed(route_message(RTM_NEWROUTE, RTN_BROADCAST));
    feed(route_message(RTM_NEWLINK, RTN_UNICAST));
    feed(route_message(RTM_NEWROUTE, RTN_UNICAST, sizeof(nlmsghdr) + 2)); // cut short
    feed(std::string(3, '\0'));
    EXPECT_EQ(seen.texts.size(), 1u);
    // One second after the first change, a unicast delete reports "ROUTE REMOVED".
    feed(route_message(RTM_DELROUTE, RTN_UNICAST));
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"ROUTE ADDED", "ROUTE REMOVED"}));
    // A clock stepped back by hours: the next change counts, and the limit holds from there.
    clock.advance(-3 * 3600);
    feed(route_message(RTM_NEWROUTE, RTN_UNICAST));
    feed(route_message(RTM_DELROUTE, RTN_UNICAST));
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"ROUTE ADDED", "ROUTE REMOVED", "ROUTE ADDED"}));
    w->detach(&seen);
}
