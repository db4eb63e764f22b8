// copier: raw adapter frames to a TCP or UDP peer on loopback; logger: values on the console.
#include "copier.h"
#include "frame_writer.h"
#include "helpers.h"
#include "logger.h"
#include "plain.h"
#include "squ_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using canbus::copier;
using canbus::frame_writer;

namespace {

// A loopback peer: a bound UDP socket or a listening TCP socket on an ephemeral port.
struct peer {
    int fd = -1;
    int port = 0;
    explicit peer(bool stream)
    {
        fd = ::socket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        if (stream)
            listen(fd, 4);
    }
    ~peer() { close(fd); }
    static std::string take(int from, int ms = 200)
    {
        pollfd p{from, POLLIN, 0};
        std::string out;
        while (poll(&p, 1, out.empty() ? ms : 10) > 0) {
            char buf[2048];
            const ssize_t n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    std::string datagram(int ms = 200) const
    {
        pollfd p{fd, POLLIN, 0};
        char buf[2048];
        if (poll(&p, 1, ms) <= 0)
            return "";
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }
    int accept_one() const
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 500) > 0 ? accept(fd, nullptr, nullptr) : -1;
    }
};

void forward(copier &c, const std::string &raw)
{
    canbus::plain m(raw);
    c.update(m);
}

TEST(copier_udp, every_raw_frame_is_one_datagram)
{
    peer udp(false);
    copier c;
    c.remote("127.0.0.1:" + std::to_string(udp.port));
    forward(c, "\x02" "170800120D" "\x03");
    forward(c, "$FMS1,1\r");
    EXPECT_EQ(udp.datagram(), "\x02" "170800120D" "\x03");
    EXPECT_EQ(udp.datagram(), "$FMS1,1\r");
}

TEST(copier_udp, value_messages_without_raw_text_are_not_forwarded)
{
    peer udp(false);
    copier c;
    c.remote("127.0.0.1", udp.port);
    canbus::squ_data value("speed", "88");
    c.update(value);
    EXPECT_EQ(c.fd(), -1) << "not even connected";
    EXPECT_EQ(udp.datagram(50), "");
}

TEST(copier_udp, binds_to_the_local_address)
{
    peer udp(false);
    peer reserve(false); // a free port to bind to
    const int local_port = reserve.port;
    close(reserve.fd);
    reserve.fd = -1;
    copier c;
    c.remote("127.0.0.1", udp.port);
    c.local("127.0.0.1:" + std::to_string(local_port));
    forward(c, "x");
    sockaddr_in from{};
    socklen_t len = sizeof from;
    char buf[8];
    pollfd p{udp.fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 500), 0);
    ASSERT_EQ(recvfrom(udp.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len), 1);
    EXPECT_EQ(ntohs(from.sin_port), local_port);
}

TEST(copier_tcp, connects_on_the_first_frame_and_stays_connected)
{
    peer tcp(true);
    copier c;
    c.protocol("tcp");
    c.remote("127.0.0.1", tcp.port);
    forward(c, "one");
    const int conn = tcp.accept_one();
    ASSERT_GE(conn, 0);
    forward(c, "two");
    EXPECT_EQ(peer::take(conn), "onetwo");
    EXPECT_EQ(tcp.accept_one(), -1) << "no second connection";
    close(conn);
}

TEST(copier_tcp, no_peer_drops_the_frame_and_the_next_one_tries_again)
{
    int port;
    {
        peer gone(true);
        port = gone.port;
    }
    copier c;
    c.protocol("tcp");
    c.remote("127.0.0.1", port);
    forward(c, "lost");
    EXPECT_EQ(c.fd(), -1);
    peer tcp(true);
    c.remote("127.0.0.1", tcp.port);
    forward(c, "found");
    const int conn = tcp.accept_one();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(peer::take(conn), "found");
    close(conn);
}

TEST(copier_tcp, a_peer_that_closes_is_survived_and_reconnected)
{
    peer tcp(true);
    copier c;
    c.protocol("tcp");
    c.remote("127.0.0.1", tcp.port);
    forward(c, "a");
    int conn = tcp.accept_one();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(peer::take(conn), "a");
    close(conn);
    // The first writes after the close meet a reset; none may raise SIGPIPE or throw.
    for (int i = 0; i < 5 && c.fd() >= 0; ++i) {
        forward(c, "into the void");
        usleep(10000);
    }
    EXPECT_EQ(c.fd(), -1);
    forward(c, "b");
    conn = tcp.accept_one();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(peer::take(conn), "b");
    close(conn);
}

// Frame `n` of a test stream: STX, its number, filler of a length that varies with n (so
// that the socket cuts them at ever other places), ETX.
std::string numbered_frame(int n)
{
    char number[16];
    std::snprintf(number, sizeof number, "%08d", n);
    return "\x02" + std::string(number) + std::string(200 + (n * 37) % 1500, 'a' + n % 26) + "\x03";
}

// The numbers of the frames in `stream`; fails the test on anything that is not a whole frame.
std::vector<int> whole_frames(const std::string &stream)
{
    std::vector<int> numbers;
    std::size_t p = 0;
    while (p < stream.size()) {
        if (stream[p] != '\x02' || stream.size() - p < 9) {
            ADD_FAILURE() << "no frame start at byte " << p;
            break;
        }
        const int n = std::atoi(stream.substr(p + 1, 8).c_str());
        const std::string want = numbered_frame(n);
        if (stream.compare(p, want.size(), want) != 0) {
            ADD_FAILURE() << "frame " << n << " broken at byte " << p;
            break;
        }
        numbers.push_back(n);
        p += want.size();
    }
    return numbers;
}

TEST(copier_tcp, a_slow_peer_receives_only_whole_frames_and_the_skips_are_counted)
{
    peer tcp(true);
    const int small = 4096;
    setsockopt(tcp.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    copier c;
    c.protocol("tcp");
    c.remote("127.0.0.1", tcp.port);
    bvtest::capture_cout out;
    forward(c, numbered_frame(0));
    const int conn = tcp.accept_one();
    ASSERT_GE(conn, 0);
    // The peer reads nothing while far more than the socket buffers hold is sent.
    const int total = 6000;
    for (int n = 1; n < total; ++n)
        forward(c, numbered_frame(n));
    EXPECT_NE(out.str().find("Copier to 127.0.0.1:" + std::to_string(tcp.port) +
                             ": peer too slow, skipping frames\n"), std::string::npos) << out.str();
    std::string stream = peer::take(conn);
    forward(c, numbered_frame(total)); // the peer has caught up: this one goes out
    stream += peer::take(conn);
    const std::vector<int> got = whole_frames(stream);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), 0);
    EXPECT_EQ(got.back(), total);
    EXPECT_LT(got.size(), static_cast<std::size_t>(total)) << "the peer cannot have taken all";
    for (std::size_t i = 1; i < got.size(); ++i)
        ASSERT_LT(got[i - 1], got[i]);
    // Every skipped frame is counted in the lines that end a stretch of skipping.
    const std::string prefix = "Copier to 127.0.0.1:" + std::to_string(tcp.port) + ": ";
    const std::string log = out.str();
    std::size_t counted = 0;
    for (std::size_t p = log.find(prefix); p != std::string::npos; p = log.find(prefix, p + 1)) {
        const std::string rest = log.substr(p + prefix.size(), log.find('\n', p) - p - prefix.size());
        if (rest.find(" frame(s) skipped, peer too slow") != std::string::npos)
            counted += std::stoul(rest);
    }
    EXPECT_EQ(counted, total + 1 - got.size()) << log;
    close(conn);
}

// A stream socket pair whose writing end takes little at a time.
struct slow_pair {
    int writer = -1, reader = -1;
    slow_pair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        writer = sv[0];
        reader = sv[1];
        const int small = 4096;
        setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    ~slow_pair()
    {
        close(writer);
        if (reader >= 0)
            close(reader);
    }
};

TEST(frame_writer, a_frame_taken_in_part_is_finished_before_any_other)
{
    slow_pair pair;
    frame_writer w;
    const std::string big(200000, 'B'), next = "next", after = "after";
    EXPECT_EQ(w.write(pair.writer, big), frame_writer::written);
    EXPECT_GT(w.tail(), 0u) << "the socket cannot have taken it all";
    EXPECT_EQ(w.write(pair.writer, next), frame_writer::refused) << "the tail waits";
    std::string got;
    while (got.size() < big.size()) {
        got += peer::take(pair.reader, 500);
        if (w.tail() > 0)
            w.write(pair.writer, ""); // finishes the tail as far as it goes
        ASSERT_FALSE(got.empty());
    }
    EXPECT_EQ(w.tail(), 0u);
    EXPECT_EQ(w.write(pair.writer, after), frame_writer::written);
    got += peer::take(pair.reader);
    EXPECT_EQ(got, big + after) << "\"next\" is skipped whole, nothing is cut";
}

TEST(frame_writer, a_full_socket_refuses_the_whole_frame_and_a_broken_one_fails)
{
    slow_pair pair;
    frame_writer w;
    while (::send(pair.writer, "F", 1, MSG_DONTWAIT) == 1) {
    }
    EXPECT_EQ(w.write(pair.writer, "frame"), frame_writer::refused);
    EXPECT_EQ(w.tail(), 0u);
    close(pair.reader);
    pair.reader = -1;
    EXPECT_EQ(w.write(pair.writer, "frame"), frame_writer::failed);
    EXPECT_EQ(errno, EPIPE);
}

// A loopback port that answers no new connection: its listen queue is full and nobody
// accepts, so the kernel drops further connection requests, as a peer that has gone off
// the network would. answer() makes room, so that the next retry of a request gets in.
struct silent_peer {
    int fd = -1, port = 0;
    std::vector<int> fillers; // the last one is the request that found the queue full
    silent_peer()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(fd, 0);
        for (int i = 0; i < 16; ++i) {
            const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            fillers.push_back(f);
            (void)!connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
            pollfd p{f, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0)
                return;
        }
        ADD_FAILURE() << "the listen queue never filled";
    }
    ~silent_peer()
    {
        for (int f : fillers)
            close(f);
        close(fd);
    }
    void answer()
    {
        close(fillers.back()); // its retry must not take the room first
        fillers.pop_back();
        listen(fd, 16);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        int conn;
        while ((conn = accept(fd, nullptr, nullptr)) >= 0)
            fillers.push_back(conn);
    }
    int accept_one() const
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 500) > 0 ? accept(fd, nullptr, nullptr) : -1;
    }
};

TEST(copier_tcp, one_connect_at_a_time_and_each_ends_within_its_limit)
{
    bvtest::test_loop loop;
    silent_peer silent;
    copier c;
    c.protocol("tcp");
    c.remote("127.0.0.1", silent.port);
    bvtest::capture_cout out;
    forward(c, "first");
    ASSERT_TRUE(c.connecting());
    const int attempt = c.fd();
    for (int i = 0; i < 10; ++i) {
        forward(c, "more");
        loop.step(90);
        ASSERT_EQ(c.fd(), attempt) << "no second attempt while one is in progress";
    }
    EXPECT_TRUE(c.connecting());
    loop.step(100); // one second since the attempt began: it is given up
    EXPECT_FALSE(c.connecting());
    EXPECT_EQ(c.fd(), -1);
    forward(c, "again"); // the next frame starts the next attempt
    EXPECT_TRUE(c.connecting());
    EXPECT_EQ(out.str(), "") << "a connect that fails is quiet";
}

TEST(copier_tcp, a_peer_slow_to_answer_gets_the_first_frame_and_the_skips_are_counted)
{
    bvtest::test_loop loop;
    silent_peer silent;
    copier c;
    c.protocol("tcp");
    c.remote("127.0.0.1", silent.port);
    bvtest::capture_cout out;
    forward(c, "first;");
    ASSERT_TRUE(c.connecting());
    for (int i = 0; i < 4; ++i)
        forward(c, "skipped;");
    // The peer makes room; the kernel's retry of the request gets in about a second later.
    // The test's clock stands still meanwhile, so the attempt's limit does not end it.
    silent.answer();
    for (int i = 0; i < 60 && c.connecting(); ++i)
        loop.step(0, 100);
    ASSERT_FALSE(c.connecting());
    ASSERT_GE(c.fd(), 0);
    forward(c, "next;");
    const int conn = silent.accept_one();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(peer::take(conn, 500), "first;next;");
    close(conn);
    EXPECT_EQ(out.str(), "Copier to 127.0.0.1:" + std::to_string(silent.port) +
                             ": 4 frame(s) skipped while connecting\n");
}

TEST(copier_tcp, a_peer_that_never_answers_stalls_neither_timers_nor_other_descriptors)
{
    // On the real clock: an "adapter" descriptor that is always readable and hands one frame
    // to the copier per callback, and a one-second timer. Each frame finds the copier
    // unconnected or connecting; none of them may wait for the silent peer.
    bvtest::test_loop loop;
    usl_daemon &d = usl_daemon::instance();
    d.set_clock({});
    silent_peer silent;
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    struct state {
        copier c;
        int feed_in = -1;
        int frames = 0, ticks = 0, attempts = 0;
    } st;
    st.c.protocol("tcp");
    st.c.remote("127.0.0.1", silent.port);
    st.feed_in = feed[1];
    (void)!write(feed[1], "f", 1);
    ASSERT_EQ(d.add_fd(feed[0], [](int fd, void *, void *p) {
        auto *s = static_cast<state *>(p);
        char byte;
        (void)!read(fd, &byte, 1);
        const bool was_connecting = s->c.connecting();
        const int before = s->c.fd();
        forward(s->c, "\x02" "1450A0\x03");
        ++s->frames;
        if (was_connecting && (!s->c.connecting() || s->c.fd() != before))
            ADD_FAILURE() << "a frame ended or replaced the attempt in progress";
        if (!was_connecting && s->c.connecting())
            ++s->attempts;
        (void)!write(s->feed_in, "f", 1);
    }, nullptr, &st), 0);
    d.create_timer(1, 1, [](void *p) { ++static_cast<state *>(p)->ticks; }, &st);

    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < until)
        d.run_once(50);
    d.clear_fd();
    d.clear_timer();
    close(feed[0]);
    close(feed[1]);
    // A blocking connect of up to a second per frame would have let through about three.
    EXPECT_GE(st.frames, 200);
    EXPECT_GE(st.ticks, 2);
    EXPECT_GE(st.attempts, 2) << "a new attempt after the first ran out of time";
    EXPECT_LE(st.attempts, 4) << "one attempt a second at most";
}

TEST(copier_setup, addresses_and_protocol)
{
    copier c;
    EXPECT_FALSE(c.is_stream()) << "UDP by default";
    c.protocol("tcp");
    EXPECT_TRUE(c.is_stream());
    c.protocol("sctp"); // ignored
    EXPECT_TRUE(c.is_stream());
    c.protocol("udp");
    EXPECT_FALSE(c.is_stream());
    EXPECT_THROW(c.remote("gateway.local:2000"), std::runtime_error);
    EXPECT_THROW(c.remote(":2000"), std::runtime_error);
    EXPECT_THROW(c.local("300.1.1.1:5"), std::runtime_error);
    EXPECT_NO_THROW(c.local(""));
    EXPECT_NO_THROW(c.remote("10.0.0.1"));   // keeps the default port
    EXPECT_NO_THROW(c.remote("10.0.0.1:0")); // 0: keeps it too
}

TEST(copier_setup, default_peer)
{
    EXPECT_EQ(copier::default_port, 13179);
    EXPECT_STREQ(copier::default_remote, "192.168.1.10");
}

TEST(logger_output, values_with_local_time_and_nothing_for_sentences)
{
    canbus::logger log;
    bvtest::capture_cout out;
    canbus::squ_data value("speed", "50.5km/h");
    log.update(value);
    canbus::plain sentence("$FMS1,1\r");
    log.update(sentence);
    EXPECT_THAT(out.str(), testing::MatchesRegex(
        "LOG \\([A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]{8} [0-9]{4}\\): speed: 50\\.5km/h\n"));
}

} // namespace
