// One drain to the clients of TCP servers: the writes to clients without a filter are held
// to the end of the drain and go out in a few sends each; what every client gets, and how
// a client that stops reading is dropped and leaves the list, stay those of one write per
// message. Nothing waits for a client: what its socket cannot take follows from its
// pending tail, tick by tick.
#include "outputs_fixture.h"

#include "gps/deliver.h"
#include "gps/gps.h"
#include "gps/ingest.h"
#include "gps/servers.h"
#include "kvf_filter.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace {

// A peer that keeps reading while the drain runs, until it has `want` bytes or the
// connection ends (or nothing comes for 5 s: then the test fails on the bytes).
class reading_peer {
public:
    reading_peer(int fd, std::size_t want) : fd_(fd)
    {
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        thread_ = std::thread([this, want] {
            char buf[4096];
            while (got_.size() < want) {
                const ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                got_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    const std::string &got()
    {
        if (thread_.joinable())
            thread_.join();
        return got_;
    }
    ~reading_peer()
    {
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }

private:
    int fd_;
    std::string got_;
    std::thread thread_;
};

class drain_clients_test : public outputs_test {
protected:
    int plain_port = 0, filtered_port = 0;

    void SetUp() override
    {
        outputs_test::SetUp();
        gps_target &plain = add_server(GPS_TARGET_TCP, loopback(0));
        gps_target &filtered = add_server(GPS_TARGET_TCP, loopback(0));
        filtered.identifier = "NOGSV";
        kvf_config("NOGSV;$GPGSV=0");
        gpio_gps_open_servers(&service);
        ASSERT_GT(plain.fd, 0);
        ASSERT_GT(filtered.fd, 0);
        plain_port = port_of(plain.fd);
        filtered_port = port_of(filtered.fd);
        service.ingest = new gps_ingest; // freed by the shutdown
    }

    void queue(const std::string &message)
    {
        gpio_gps_enqueue(&service, message.data(), static_cast<int>(message.size()));
    }

    // Ticks (each sending pending tails) until no client has one left, reading `idle`
    // meanwhile into `got`; false if they never empty.
    bool settle(int idle = -1, std::string *got = nullptr)
    {
        for (int i = 0; i < 2000; ++i) {
            if (idle >= 0)
                *got += read_all(idle);
            bool left = false;
            for (const gps_target &t : service.targets)
                left = left || t.pending.size() > t.pending_sent;
            if (!left)
                return true;
            tick(1);
            usleep(2000);
        }
        return false;
    }

    // The daemon's end of a peer's connection takes only a few kilobytes (the kernel
    // would otherwise grow it to megabytes on loopback before the tail is ever used).
    void small_send_buffer(int peer)
    {
        for (const gps_target &t : service.targets)
            if (ntohs(t.remote.sin_port) == port_of(peer)) {
                const int size = 4096;
                ASSERT_EQ(setsockopt(t.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
                return;
            }
        ADD_FAILURE() << "no client for the peer";
    }

    bool dropped_as_full() const
    {
        return std::any_of(captured_log().begin(), captured_log().end(), [](const log_line &l) {
            return l.priority == LOG_ERR && l.text.starts_with("writing failed (") &&
                l.text.ends_with("): Resource temporarily unavailable\n");
        });
    }
};

TEST_F(drain_clients_test, every_client_gets_the_drain_whole_and_in_order)
{
    const int slow = connect_to(plain_port, 2048); // many short sends and waits for room
    const int idle = connect_to(plain_port);       // reads only after the drain
    const int filtered = connect_to(filtered_port);
    pump();
    ASSERT_EQ(service.targets.size(), 3u);
    // More messages than one send can point at, of many lengths, with an empty one.
    std::string all, no_gsv;
    for (int i = 0; i < 1500; ++i) {
        const std::string m = i == 7 ? std::string() :
            (i % 3 ? "$GPRMC," : "$GPGSV,") + std::to_string(i) + "," + std::string(i % 97, 'x') + "\r\n";
        queue(m);
        all += m;
        if (i % 3 || i == 7)
            no_gsv += m;
    }
    reading_peer reader(slow, all.size());
    const auto started = std::chrono::steady_clock::now();
    gps_drain(&service);
    // The drain itself never waits for the slow peer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_TRUE(service.ingest->queue.empty());
    std::string idle_got;
    EXPECT_TRUE(settle(idle, &idle_got));
    EXPECT_EQ(reader.got(), all);
    idle_got += read_all(idle);
    EXPECT_EQ(idle_got, all);
    EXPECT_EQ(read_all(filtered), no_gsv);
    EXPECT_EQ(service.targets.size(), 3u);
    EXPECT_FALSE(dropped_as_full());
    close(idle);
    close(filtered);
}

TEST_F(drain_clients_test, a_client_that_stops_reading_is_dropped_and_leaves_with_the_drain)
{
    gpio_gps_set_client_pending_max(64 * 1024);
    const int stuck = connect_to(plain_port, 2048);
    const int other = connect_to(plain_port);
    pump();
    small_send_buffer(stuck);
    const std::string message = "$GPGSV," + std::string(990, 'x') + "\r\n";
    // Drains of 50 kB, the tails sent between them, until the stuck client's tail
    // outgrows its 64 kB: the reading one gets every byte meanwhile.
    std::string all;
    reading_peer reader(other, 40 * 50 * message.size());
    int drains = 0;
    for (; drains < 40 && !dropped_as_full(); ++drains) {
        for (int i = 0; i < 50; ++i) {
            queue(message);
            all += message;
        }
        gps_drain(&service);
        settle();
        // The stuck client is over its bound at once when its drain failed before its
        // last message, else at the next drain.
    }
    EXPECT_TRUE(dropped_as_full());
    EXPECT_LT(drains, 40);
    const bool listed = std::any_of(service.targets.begin(), service.targets.end(),
                                    [](const gps_target &t) { return t.fd < 0; });
    if (listed) { // failed on the drain's last message: the next delivery takes it off
        queue(message);
        all += message;
        gps_drain(&service);
    }
    ASSERT_EQ(service.targets.size(), 1u);
    EXPECT_GT(service.targets.front().fd, 0);
    EXPECT_TRUE(settle());
    gpio_gps_target_close(&service.targets.front()); // the reader sees the end after the data
    const std::string &got = reader.got();
    EXPECT_TRUE(got == all) << got.size() << " of " << all.size(); // (no listing of a difference)
    close(stuck);
}

// A client whose socket takes nothing of its tail for two seconds has stopped reading:
// dropped although its tail is far below the bound.
TEST_F(drain_clients_test, a_client_that_takes_nothing_for_two_seconds_is_dropped)
{
    const int stuck = connect_to(plain_port, 2048);
    pump();
    small_send_buffer(stuck);
    for (int i = 0; i < 40; ++i)
        queue("$GPGSV," + std::string(990, 'x') + "\r\n");
    gps_drain(&service);
    ASSERT_EQ(service.targets.size(), 1u);
    const gps_target &client = service.targets.front();
    EXPECT_GT(client.pending.size(), client.pending_sent);
    tick(7);
    EXPECT_GT(client.fd, 0);
    EXPECT_FALSE(dropped_as_full());
    tick(1);
    EXPECT_EQ(client.fd, -1);
    EXPECT_TRUE(dropped_as_full());
    EXPECT_TRUE(client.pending.empty());
    queue("$GPRMC,1\r\n");
    gps_drain(&service);
    EXPECT_TRUE(service.targets.empty());
    close(stuck);
}

TEST_F(drain_clients_test, a_client_that_fails_on_the_last_message_goes_with_the_next_drain)
{
    const int stuck = connect_to(plain_port, 2048);
    pump();
    small_send_buffer(stuck);
    queue("$GPTXT," + std::string(2 << 20, 'x') + "\r\n"); // far more than socket and tail hold
    gps_drain(&service);
    EXPECT_TRUE(dropped_as_full());
    ASSERT_EQ(service.targets.size(), 1u);
    EXPECT_EQ(service.targets.front().fd, -1); // still listed, as after a single write
    queue("$GPRMC,1\r\n");
    gps_drain(&service);
    EXPECT_TRUE(service.targets.empty());
    close(stuck);
}

} // namespace
