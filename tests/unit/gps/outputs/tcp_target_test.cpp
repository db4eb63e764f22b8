// The TCP target's connection state machine against a loopback peer.
#include "outputs_fixture.h"

#include "gps/deliver.h"
#include "runtime/loop.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

// A loopback port that refuses connections until listen() is called on it.
struct peer_port {
    // Bound to a loopback port but not listening, so connects to it are refused until listen();
    // non-blocking so accept4 returns at once when nothing waits.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int port = 0;
    peer_port()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t size = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
        port = ntohs(a.sin_port);
    }
    ~peer_port() { close(fd); }
    int accept_one() const { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }
    bool pending() const
    {
        // Accepting takes the connection off the backlog, so this is only used where none is
        // expected or the connection is not needed.
        const int c = accept_one();
        if (c >= 0)
            close(c);
        return c >= 0;
    }
};

class tcp_target_test : public outputs_test {
protected:
    peer_port peer;
    gps_target *target = nullptr;

    // The init string is set before the target is opened so that each connection sends it before
    // any message.
    void SetUp() override
    {
        outputs_test::SetUp();
        service.tcp_init_str = "INIT,1\r\n";
        target = &add_target(GPS_TARGET_TCP, loopback(peer.port));
        gpio_gps_open_targets(&service);
    }

    // Delivers numbered messages until the connection stands; the message that got
    // through (the first one sent in state 4).
    std::string connect_with_messages()
    {
        // Bounded at 50 deliveries; the non-blocking connect needs several deliveries to reach
        // state 4, and the message that reaches it is the first written after the init string.
        for (int i = 0; i < 50; ++i) {
            const std::string m = "$GPRMC," + std::to_string(i) + "\r\n";
            deliver(m);
            if (target->state == 4)
                return m;
        }
        ADD_FAILURE() << "never connected";
        return {};
    }
};

TEST_F(tcp_target_test, refused_peer_is_retried_every_5_s_then_gets_init_string_first)
{
    ASSERT_GT(target->fd, 0);
    EXPECT_EQ(target->state, 2); // created non-blocking by the opening
    deliver("$GPGGA,refused\r\n");
    EXPECT_NE(target->state, 4);
    // last_failure records the injected clock at the refusal.
    EXPECT_EQ(target->last_failure, now);

    // Within the 5 s nothing is tried, even though the peer now listens.
    ASSERT_EQ(listen(peer.fd, 4), 0);
    // Deliveries at 1 to 4 s after the refusal; pending() staying false shows no connect was
    // tried.
    for (int s = 1; s < 5; ++s) {
        now += 1;
        deliver("$GPGGA,dropped\r\n");
        EXPECT_NE(target->state, 4) << s;
        EXPECT_FALSE(peer.pending()) << s;
    }
    // At 5 s after the refusal the retry is allowed.
    now += 1;
    const std::string first = connect_with_messages();
    const int conn = peer.accept_one();
    ASSERT_GE(conn, 0);
    deliver("$GPGSA,next\r\n");
    // The init string comes first, then the message that connected, then later ones; messages
    // delivered before state 4 are not sent.
    EXPECT_EQ(read_all(conn), "INIT,1\r\n" + first + "$GPGSA,next\r\n");
    close(conn);
}

TEST_F(tcp_target_test, a_clock_stepped_back_after_a_refusal_does_not_hold_the_retry_off)
{
    deliver("$GPGGA,refused\r\n");
    EXPECT_NE(target->state, 4);
    ASSERT_EQ(listen(peer.fd, 4), 0);
    // The clock goes back 10800 s; connecting within the 50 deliveries shows that a last_failure
    // later than now does not hold the retry off.
    now -= 3 * 3600; // set back from GPS by three hours
    const std::string first = connect_with_messages();
    const int conn = peer.accept_one();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(read_all(conn), "INIT,1\r\n" + first);
    close(conn);
}

TEST_F(tcp_target_test, peer_close_is_noticed_by_the_reader_and_reconnects_5_s_later_with_init_again)
{
    ASSERT_EQ(listen(peer.fd, 4), 0);
    const std::string first = connect_with_messages();
    int conn = peer.accept_one();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(read_all(conn), "INIT,1\r\n" + first);
    close(conn);

    // The end of stream is served once and the descriptor leaves the loop.
    EXPECT_EQ(pump(), 1);
    EXPECT_EQ(target->fd, 0);
    EXPECT_EQ(target->state, 0);
    EXPECT_EQ(target->last_failure, now);
    // A zero-timeout step reporting a timeout shows nothing registered is still ready.
    EXPECT_EQ(sys_loop_step(0), SYS_STEP_TIMEOUT);

    // At 4 s the target stays closed; at 5 s it reconnects and sends the init string again, so the
    // sent flag was cleared by the close.
    now += 4;
    deliver("$GPGGA,early\r\n");
    EXPECT_EQ(target->fd, 0);
    now += 1;
    const std::string again = connect_with_messages();
    conn = peer.accept_one();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(read_all(conn), "INIT,1\r\n" + again);
    close(conn);
}

TEST_F(tcp_target_test, a_failing_write_closes_and_the_retry_waits_5_s)
{
    ASSERT_EQ(listen(peer.fd, 4), 0);
    connect_with_messages();
    const int conn = peer.accept_one();
    ASSERT_GE(conn, 0);
    // The peer resets the connection; the loop does not run, so only writes see it.
    linger l{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(conn);
    // Up to three deliveries, since the write after the reset arrives is the one that fails.
    for (int i = 0; i < 3 && target->state == 4; ++i)
        deliver("$GPGGA,lost\r\n");
    EXPECT_EQ(target->state, 0);
    EXPECT_EQ(target->fd, 0);
    // The init flag is cleared so the next connection starts with the init string.
    EXPECT_FALSE(target->flags & GPS_TARGET_INIT_SENT);
    now += 4;
    deliver("$GPGGA,early\r\n");
    EXPECT_FALSE(peer.pending());
}

TEST_F(tcp_target_test, without_init_string_only_the_stream_is_sent)
{
    // With no init string, the peer receives only the message that connected.
    service.tcp_init_str.reset();
    ASSERT_EQ(listen(peer.fd, 4), 0);
    const std::string first = connect_with_messages();
    const int conn = peer.accept_one();
    EXPECT_EQ(read_all(conn), first);
    close(conn);
}

TEST_F(tcp_target_test, sigusr2_state_5_closes_at_the_next_message)
{
    ASSERT_EQ(listen(peer.fd, 4), 0);
    connect_with_messages();
    const int conn = peer.accept_one();
    read_all(conn);
    // The state is set directly; the next delivery then closes the connection instead of writing.
    target->state = GPS_TCP_CLOSING;
    deliver("$GPGGA,not sent\r\n");
    EXPECT_EQ(target->fd, 0);
    EXPECT_EQ(target->state, 0);
    // Nothing was written; the close leaves the peer at end of file, which read_all returns as "".
    EXPECT_EQ(read_all(conn), "");
    close(conn);
}

} // namespace
