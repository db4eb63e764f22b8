// Delivery to UDP targets and server clients, the filter per identifier, the 5 s reopen
// of closed outputs, clients that stop reading, and what socket outputs send back.
#include "outputs_fixture.h"

#include "gps/deliver.h"
#include "gps/gps.h"
#include "gps/output_reader.h"
#include "gps/servers.h"
#include "kvf_filter.h"
#include "runtime/loop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The socket is bound to an ephemeral loopback port, so a test can learn the port with port_of and
// read what targets send to it.
int udp_peer()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = outputs_test::loopback(0);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

// Only datagrams already queued are collected: with MSG_DONTWAIT, recv returns -1 once the queue
// is empty, which ends the loop. A datagram longer than 2000 bytes would be cut to the buffer.
std::vector<std::string> datagrams(int fd)
{
    std::vector<std::string> all;
    char buf[2000];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0)
        all.emplace_back(buf, n);
    return all;
}

using delivery_test = outputs_test;

TEST_F(delivery_test, udp_target_gets_every_message_and_a_filtered_one_only_what_passes)
{
    const int plain = udp_peer(), filtered = udp_peer();
    add_target(GPS_TARGET_UDP, loopback(port_of(plain)));
    gps_target &f = add_target(GPS_TARGET_UDP, loopback(port_of(filtered)));
    // Only this target carries the identifier NOGSV. The filter line sets $GPGSV to 0 for NOGSV,
    // so this target alone skips the GSV sentence.
    f.identifier = "NOGSV";
    kvf_config("NOGSV;$GPGSV=0");
    // The targets are opened after the identifier and the filter are set.
    gpio_gps_open_targets(&service);
    for (const char *m : {"$GPRMC,1\r\n", "$GPGSV,1\r\n", "$GPGGA,1\r\n"})
        deliver(m);
    EXPECT_EQ(datagrams(plain), (std::vector<std::string>{"$GPRMC,1\r\n", "$GPGSV,1\r\n", "$GPGGA,1\r\n"}));
    EXPECT_EQ(datagrams(filtered), (std::vector<std::string>{"$GPRMC,1\r\n", "$GPGGA,1\r\n"}));
    // The filter is cleared so that later tests start without it.
    kvf_clear();
    close(plain);
    close(filtered);
}

TEST_F(delivery_test, closed_udp_target_is_reopened_5_s_after_a_delivery_finds_it_closed)
{
    const int peer = udp_peer();
    gps_target &t = add_target(GPS_TARGET_UDP, loopback(port_of(peer)));
    gpio_gps_open_targets(&service);
    gpio_gps_target_close(&t); // as SIGUSR2 does
    deliver("$GPRMC,lost\r\n");
    deliver("$GPRMC,lost too\r\n"); // one reopen timer only
    EXPECT_TRUE(service.reopen_scheduled);
    tick(20); // a delay of 20 ticks runs on the 21st
    // The target is still closed after 20 ticks.
    EXPECT_EQ(t.fd, 0);
    tick(1);
    EXPECT_GT(t.fd, 0);
    // The flag is cleared once the reopen has run, so a later delivery that finds the target
    // closed can schedule another one.
    EXPECT_FALSE(service.reopen_scheduled);
    deliver("$GPRMC,back\r\n");
    EXPECT_EQ(datagrams(peer), std::vector<std::string>{"$GPRMC,back\r\n"});
    close(peer);
}

TEST_F(delivery_test, udp_write_failure_closes_only_that_output)
{
    const int gone = udp_peer(), peer = udp_peer();
    const int gone_port = port_of(gone);
    close(gone); // nobody listens there: the second write sees the ICMP error
    gps_target &bad = add_target(GPS_TARGET_UDP, loopback(gone_port));
    add_target(GPS_TARGET_UDP, loopback(port_of(peer)));
    gpio_gps_open_targets(&service);
    deliver("$GPRMC,1\r\n");
    deliver("$GPRMC,2\r\n");
    // Only the target whose port had no listener ends with fd 0. The other peer still received
    // both messages.
    EXPECT_EQ(bad.fd, 0);
    EXPECT_EQ(datagrams(peer).size(), 2u);
    close(peer);
}

class server_test : public outputs_test {
protected:
    gps_target *server = nullptr;
    int port = 0;
    void SetUp() override
    {
        outputs_test::SetUp();
        // The server forwards to the receiver, and every client it accepts inherits that. Its port
        // is read back after opening so that clients can connect.
        server = &add_server(GPS_TARGET_TCP | GPS_TARGET_TO_RECEIVER, loopback(0));
        server->identifier = "SRV";
        gpio_gps_open_servers(&service);
        ASSERT_GT(server->fd, 0);
        port = port_of(server->fd);
    }
};

TEST_F(server_test, clients_are_copies_of_the_server_at_the_head_of_the_targets)
{
    const int a = connect_to(port), b = connect_to(port);
    pump();
    ASSERT_EQ(service.targets.size(), 2u);
    for (const auto &c : service.targets) {
        // Each client carries the server's flags plus GPS_TARGET_CLIENT, and the server's
        // identifier.
        EXPECT_EQ(c.flags, GPS_TARGET_TCP | GPS_TARGET_TO_RECEIVER | GPS_TARGET_CLIENT);
        EXPECT_EQ(c.state, 1);
        EXPECT_EQ(c.identifier, std::optional<std::string>("SRV"));
        EXPECT_EQ(ntohl(c.remote.sin_addr.s_addr), INADDR_LOOPBACK);
    }
    // b, the client accepted last, is at the front of the list.
    EXPECT_EQ(service.targets.front().remote.sin_port, htons(port_of(b)));
    deliver("$GPRMC,1\r\n");
    EXPECT_EQ(read_all(a), "$GPRMC,1\r\n");
    EXPECT_EQ(read_all(b), "$GPRMC,1\r\n");
    close(a);
    close(b);
}

TEST_F(server_test, a_client_that_never_reads_is_dropped_without_stalling_the_others)
{
    gpio_gps_set_client_pending_max(16 * 1024); // a short tail here
    const int stuck = connect_to(port, 4096), reader = connect_to(port);
    pump();
    const std::string message = "$GPGSV," + std::string(990, 'x') + "\r\n";
    std::string got;
    bool dropped = false;
    // Messages of 999 bytes are delivered until the EAGAIN drop is logged, at most 20000 times.
    // The reader is drained every round, so only stuck falls behind.
    for (int i = 0; i < 20000 && !dropped; ++i) {
        deliver(message);
        got += read_all(reader);
        dropped = std::any_of(captured_log().begin(), captured_log().end(), [](const log_line &l) {
                      return l.text.starts_with("writing failed (") && l.text.ends_with("): Resource temporarily unavailable\n");
                  });
    }
    ASSERT_TRUE(dropped);
    deliver(message); // removes the failed entry
    EXPECT_EQ(service.targets.size(), 1u);
    got += read_all(reader);
    // The reader received whole messages only: the total is a multiple of 999, and every character
    // belongs to the message.
    EXPECT_EQ(got.size() % message.size(), 0u);
    EXPECT_EQ(got.find_first_not_of("$GPSVx,\r\n"), std::string::npos);
    close(stuck);
    close(reader);
}

TEST_F(server_test, a_client_that_closes_leaves_the_loop_and_the_list)
{
    const int a = connect_to(port);
    pump();
    ASSERT_EQ(service.targets.size(), 1u);
    close(a);
    // pump handles the one event of the closed peer. The client stays listed, with fd -1.
    EXPECT_EQ(pump(), 1);
    EXPECT_EQ(service.targets.front().fd, -1);
    // That fd has left the loop: a step with zero timeout finds nothing.
    EXPECT_EQ(sys_loop_step(0), SYS_STEP_TIMEOUT);
    deliver("$GPRMC,1\r\n");
    // The closed entry is removed only by the next delivery.
    EXPECT_TRUE(service.targets.empty());
}

TEST_F(server_test, a_server_that_could_not_listen_is_retried_at_the_next_opening)
{
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const int taken = port_of(holder);
    ASSERT_EQ(listen(holder, 1), 0);
    gps_target &busy = add_server(GPS_TARGET_TCP, loopback(taken)); // no SO_REUSEPORT: bind fails
    gpio_gps_open_servers(&service);
    // After the failed bind the server stays listed with fd -1, and the failure is logged once.
    EXPECT_EQ(busy.fd, -1);
    EXPECT_EQ(count_logs(LOG_INFO, "create and bind failed\n"), 1);
    close(holder);
    // Now that holder has released the port, the next opening can bind it.
    gpio_gps_open_servers(&service);
    EXPECT_GT(busy.fd, 0);
}

// What a peer sends back: one row per case.
struct reader_case {
    const char *name;
    unsigned direction;
    const char *sent;
    int control_result; // what the control hook answers
    const char *to_receiver;
    int switched; // -1: output untouched
    bool control_called;
};

// OUTPUT 0:n switches the output to n with or without TO_RECEIVER, while OUTPUT 1:1 switches
// nothing. A control line runs the hook whenever CONTROL is set, and a line the hook refuses is
// written through only with TO_RECEIVER.
const reader_case reader_cases[] = {
    {"write-through", GPS_TARGET_TO_RECEIVER, "$PUBX,40,GLL,0*5C\r\n", 0, "$PUBX,40,GLL,0*5C\r\n", -1, false},
    {"no direction bit", 0, "$PUBX,40,GLL,0*5C\r\n", 0, "", -1, false},
    {"output on", GPS_TARGET_TO_RECEIVER, "OUTPUT 0:1\n", 0, "", 1, false},
    {"output off", 0, "OUTPUT 0:0\n", 0, "", 0, false},
    {"output other", GPS_TARGET_TO_RECEIVER, "OUTPUT 1:1\n", 0, "", -1, false},
    {"control taken", GPS_TARGET_TO_RECEIVER | GPS_TARGET_CONTROL, "TSCTL:gps_queue\n", 1, "", -1, true},
    {"control refused", GPS_TARGET_TO_RECEIVER | GPS_TARGET_CONTROL, "TSCTL:nope\n", 0, "TSCTL:nope\n", -1, true},
    {"control bit only", GPS_TARGET_CONTROL, "TSCTL:x\n", 0, "", -1, true},
};

// These are globals because the captureless lambdas below, converted to function pointers, can
// reach state only this way.
int switched = -1;
bool control_called = false;
int control_result = 0;

TEST_F(outputs_test, socket_outputs_switch_the_output_pass_control_and_write_through)
{
    int receiver[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, receiver), 0);
    // Bytes the daemon writes toward the receiver arrive on receiver[0], where each case reads
    // them.
    service.fd = receiver[1];
    auto *saved_switch = gpio_gps_output_switch;
    gpio_gps_output_switch = [](int on) { switched = on; };
    gpio_gps_control_hook = [](gps_target *, char *, int) {
        control_called = true;
        return control_result;
    };
    for (const auto &c : reader_cases) {
        const int peer = udp_peer();
        gps_target &t = add_target(GPS_TARGET_UDP | c.direction, loopback(port_of(peer)));
        gpio_gps_open_targets(&service);
        switched = -1;
        control_called = false;
        control_result = c.control_result;
        // The datagram goes to the target's own local port, so the target socket receives it as a
        // reply from its peer.
        sockaddr_in to = loopback(port_of(t.fd));
        sendto(peer, c.sent, strlen(c.sent), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        pump();
        EXPECT_EQ(read_all(receiver[0]), c.to_receiver) << c.name;
        EXPECT_EQ(switched, c.switched) << c.name;
        EXPECT_EQ(control_called, c.control_called) << c.name;
        gpio_gps_target_close(&t);
        // Closing and popping the target leaves the list empty again, so each case's target is the
        // only one.
        service.targets.pop_front();
        close(peer);
    }
    gpio_gps_output_switch = saved_switch;
    gpio_gps_control_hook = nullptr;
    close(receiver[0]);
}

} // namespace
