/*
 * Shared fixture for the output tests. SetUp resets the loop and the captured log, fixes the
 * injected clock at 100000 s and sets a 5 s TCP retry. TearDown shuts the service down, then
 * restores the clock, the client pending limit and the system layer. Targets and servers are
 * pushed onto the front of the service's lists with their parent set, so each list runs newest
 * first. The socket helpers give tests loopback peers, their ports, counts of log lines and
 * non-blocking reads.
 */
#include "outputs_fixture.h"
#include "loop_driver.h"

#include "gps/deliver.h"
#include "gps/gps.h"
#include "gps/servers.h"
#include "gps/targets.h"
#include "runtime/loop.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

// Static so the capture-less clock lambda can read it; tests move it forward or back to drive the
// retry timing.
int outputs_test::now = 0;

void outputs_test::SetUp()
{
    loop_setup();
    captured_log().clear();
    now = 100000;
    gpio_gps_set_clock([] { return now; });
    service.tcp_retry = 5;
}

void outputs_test::TearDown()
{
    // The service is shut down first, while the test's clock and system layer are still in place;
    // the resets follow.
    gpio_gps_shutdown(&service);
    gpio_gps_set_clock(nullptr);
    gpio_gps_set_client_pending_max(0);
    sys_reset();
}

int outputs_test::pump() { return loop_drain(); }

void outputs_test::tick(int n) { loop_tick(n); }

void outputs_test::deliver(const std::string &message)
{
    gpio_gps_deliver(&service, message.data(), static_cast<int>(message.size()));
}

gps_target &outputs_test::add_target(unsigned kind, const sockaddr_in &remote)
{
    // emplace_front makes the newest entry first in the list, which the listing test's expected
    // order depends on.
    gps_target &t = service.targets.emplace_front();
    t.flags = kind;
    t.remote = remote;
    // Only the family is set, so the local address and port stay zero from value-initialisation.
    t.local.sin_family = AF_INET;
    t.parent = &service;
    return t;
}

gps_target &outputs_test::add_server(unsigned kind, const sockaddr_in &local)
{
    gps_target &t = service.servers.emplace_front();
    t.flags = kind;
    t.local = local;
    t.remote.sin_family = AF_INET;
    t.parent = &service;
    return t;
}

int outputs_test::connect_to(int port, int rcvbuf)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The buffer is set before connect so that the small size applies to the connection from its
    // start.
    if (rcvbuf)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a = loopback(port);
    // The connect result is not checked; a failed connect leaves a socket that simply never
    // receives.
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

sockaddr_in outputs_test::loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Reports the port the kernel picked after a bind to port 0, in host order.
int outputs_test::port_of(int fd)
{
    sockaddr_in a{};
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
    return ntohs(a.sin_port);
}

int outputs_test::count_logs(int priority, const std::string &text)
{
    int n = 0;
    for (const log_line &l : captured_log())
        n += l.priority == priority && l.text == text;
    return n;
}

std::string outputs_test::read_all(int fd)
{
    std::string all;
    char buf[65536];
    ssize_t n;
    // Stops on 0 (peer closed) or -1 (nothing more now, or an error), so each of these reads as an
    // empty remainder.
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        all.append(buf, n);
    return all;
}
