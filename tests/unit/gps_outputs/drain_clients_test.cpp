// One drain to the clients of TCP servers: the writes to clients without a filter are held
// to the end of the drain and go out in a few sends each; what every client gets, and how
// a client that stops reading is dropped and leaves the list, stay those of one write per
// message.
#include "outputs_fixture.h"

#include "gps/deliver.h"
#include "gps/ingest.h"
#include "gps/servers.h"
#include "kvf_filter.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

namespace {

int connect_to(int port, int rcvbuf = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a = outputs_test::loopback(port);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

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
    gps_drain(&service);
    EXPECT_TRUE(service.ingest->queue.empty());
    EXPECT_EQ(reader.got(), all);
    EXPECT_EQ(read_all(idle), all);
    EXPECT_EQ(read_all(filtered), no_gsv);
    EXPECT_EQ(service.targets.size(), 3u);
    EXPECT_FALSE(dropped_as_full());
    close(idle);
    close(filtered);
}

TEST_F(drain_clients_test, a_client_that_stops_reading_is_dropped_and_leaves_with_the_drain)
{
    // A full socket is given up after 100 ms here: time enough for the reading peer.
    gpio_gps_set_client_send_timeout(100);
    const int stuck = connect_to(plain_port, 2048);
    const int other = connect_to(plain_port);
    pump();
    const std::string message = "$GPGSV," + std::string(990, 'x') + "\r\n";
    std::string all;
    for (int i = 0; i < 4000; ++i) {
        queue(message);
        all += message;
    }
    reading_peer reader(other, all.size());
    gps_drain(&service);
    EXPECT_TRUE(dropped_as_full());
    EXPECT_TRUE(reader.got() == all); // (megabytes: no listing of a difference)
    // It failed long before the last message, whose delivery takes a failed entry off.
    ASSERT_EQ(service.targets.size(), 1u);
    EXPECT_GT(service.targets.front().fd, 0);
    close(stuck);
}

TEST_F(drain_clients_test, a_client_that_fails_on_the_last_message_goes_with_the_next_drain)
{
    gpio_gps_set_client_send_timeout(1);
    const int stuck = connect_to(plain_port, 2048);
    pump();
    queue("$GPTXT," + std::string(8 << 20, 'x') + "\r\n"); // far more than the socket holds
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
