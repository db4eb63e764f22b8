// Outputs and the loop's registry: a descriptor the loop refuses is closed (and logged)
// instead of being held unread, and closing an output takes from the loop only what was
// registered there.
#include "outputs_fixture.h"

#include "gps/deliver.h"
#include "gps/gps.h"
#include "gps/servers.h"
#include "gps/targets.h"
#include "runtime/loop.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

// A TCP connection to the loopback port that the test requires to be made.
int connect_checked(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = outputs_test::loopback(port);
    // A blocking connect to a loopback listener completes into its backlog before the loop
    // accepts, so the test knows the client exists when it pumps.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
}

// Whether the peer has closed the connection (end of file or reset, not "no data yet").
bool closed_by_peer(int fd)
{
    char byte;
    // If data is waiting, one byte of it is consumed and the result is "not closed"; EAGAIN also
    // means still open.
    const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

int remove_failures()
{
    // Counts the log lines the loop writes for a "Remove: fd" request.
    return static_cast<int>(std::count_if(captured_log().begin(), captured_log().end(), [](const log_line &l) {
        return l.text.starts_with("SYSTEM: Remove: fd ");
    }));
}

using registration_test = outputs_test;

TEST_F(registration_test, a_refused_server_client_is_closed_and_the_server_goes_on)
{
    gps_target &server = add_server(GPS_TARGET_TCP, loopback(0));
    gpio_gps_open_servers(&service);
    ASSERT_GT(server.fd, 0);
    const int port = port_of(server.fd);

    const int refused = connect_checked(port);
    // Armed after the connect and before pump, so the refusal falls on registering the accepted
    // client and not on the listener.
    sys_refuse_next_add(SYS_ERR_NOMEM);
    pump();
    EXPECT_TRUE(service.targets.empty()) << "no entry for a client nobody reads";
    EXPECT_TRUE(closed_by_peer(refused));
    EXPECT_EQ(count_logs(LOG_ERR, "Failed to watch tcp client sock: Cannot allocate memory\n"), 1);

    // A second client being served shows the listener stayed registered after the refusal.
    const int served = connect_checked(port);
    pump();
    ASSERT_EQ(service.targets.size(), 1u);
    deliver("$GPRMC,1\r\n");
    EXPECT_EQ(read_all(served), "$GPRMC,1\r\n");
    close(refused);
    close(served);
}

TEST_F(registration_test, a_refused_listener_or_udp_target_is_closed_and_tried_again_later)
{
    gps_target &server = add_server(GPS_TARGET_TCP, loopback(0));
    // Armed before opening, so the listener's own registration is refused and its fd is left at
    // -1.
    sys_refuse_next_add(SYS_ERR_NOMEM);
    gpio_gps_open_servers(&service);
    EXPECT_EQ(server.fd, -1);
    EXPECT_EQ(count_logs(LOG_ERR, "Failed to watch tcp server sock: Cannot allocate memory\n"), 1);
    // The second call opens the listener again because its fd is still -1.
    gpio_gps_open_servers(&service);
    EXPECT_GT(server.fd, 0);
    EXPECT_TRUE(sys_fd_registered(server.fd));

    const int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    gps_target &udp = add_target(GPS_TARGET_UDP, loopback(port_of(peer)));
    // dup returns the lowest free number, and closing it frees that number again, so the next
    // socket the target opens takes it and the test can check that it was closed.
    const int number = dup(0); // the number the target's socket will take
    close(number);
    sys_refuse_next_add(SYS_ERR_NOMEM);
    gpio_gps_open_targets(&service);
    // Unlike the listener's -1, the refused UDP target is left at 0.
    EXPECT_EQ(udp.fd, 0) << "closed: reopened 5 s after a delivery finds it so";
    // F_GETFD failing shows the descriptor is no longer open.
    EXPECT_EQ(fcntl(number, F_GETFD), -1);
    EXPECT_EQ(count_logs(LOG_ERR, "Failed to watch socket for '127.0.0.1': Cannot allocate memory\n"), 1);
    gpio_gps_open_targets(&service);
    EXPECT_GT(udp.fd, 0);
    close(peer);
}

TEST_F(registration_test, closing_outputs_removes_from_the_loop_only_what_it_watches)
{
    int master = -1, slave = -1;
    char name[64];
    // A pseudo-terminal stands in for the serial device, so opening the serial target succeeds
    // without hardware.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    gps_target &serial = add_target(GPS_TARGET_SERIAL);
    serial.path = name;
    serial.speed = 9600;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // The listener never accepts, so this TCP target is left with a connect in progress.
    gps_target &tcp = add_target(GPS_TARGET_TCP, loopback(port_of(listener))); // not yet connected
    gps_target &udp = add_target(GPS_TARGET_UDP, loopback(port_of(listener)));
    gps_target &udp_server = add_server(GPS_TARGET_UDP, loopback(0));
    gpio_gps_open_targets(&service);
    gpio_gps_open_servers(&service);
    for (gps_target *t : {&serial, &tcp, &udp, &udp_server})
        ASSERT_GT(t->fd, 0);
    // Of the four outputs only the UDP target is registered with the loop.
    EXPECT_FALSE(sys_fd_registered(serial.fd));
    EXPECT_FALSE(sys_fd_registered(tcp.fd));
    EXPECT_FALSE(sys_fd_registered(udp_server.fd));
    const int udp_fd = udp.fd;
    EXPECT_TRUE(sys_fd_registered(udp_fd)) << "a UDP target reads what its peer sends back";

    // Cleared so any removal failure logged while closing can be counted.
    captured_log().clear();
    for (gps_target *t : {&serial, &tcp, &udp, &udp_server})
        gpio_gps_target_close(t);
    // Closing the unregistered outputs must not try to remove them from the loop.
    EXPECT_EQ(remove_failures(), 0);
    EXPECT_FALSE(sys_fd_registered(udp_fd));
    // Zero descriptors served shows none of the closed outputs are left registered.
    EXPECT_EQ(pump(), 0) << "nothing closed stays registered";
    EXPECT_TRUE(captured_log().empty());
    close(listener);
    close(master);
    close(slave);
}

} // namespace
