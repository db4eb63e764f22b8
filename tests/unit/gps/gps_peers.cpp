/*
 * Replaces the ingest's peers (the UBX engine, the outputs and the time-sync reader) with
 * recorders. Each appends what it receives to one static gps_peer_record, which gps_test::SetUp
 * resets for every test. SetUp also prepares the loop and a fresh temporary FIFO directory. start
 * opens the service on one end of a Unix socket pair and leaves the other end to the test as the
 * receiver. send and tick drive the loop, and TearDown shuts the service down and removes the
 * directory.
 */
#include "gps_fixture.h"
#include "loop_driver.h"

#include "gps/deliver.h"
#include "ubx/ubx.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

gps_peer_record &peers()
{
    static gps_peer_record record;
    return record;
}

int ubx_handle_frame(gps_service *, const unsigned char *frame)
{
    // The frame length is 6 header bytes plus the little-endian payload length in bytes 4 and 5
    // plus 2 checksum bytes. A 13-byte payload therefore gives 21.
    const int length = 8 + (frame[4] | frame[5] << 8);
    peers().frames.emplace_back(reinterpret_cast<const char *>(frame), length);
    // The result returned is whatever the test set in engine_result, 1 unless changed.
    return peers().engine_result;
}

void gpio_gps_deliver(gps_service *, const char *data, int length)
{
    peers().delivered.emplace_back(data, length);
}

void gpio_gps_timesync_read(int fd, void *)
{
    // At most 100 bytes are taken per readiness callback, which is enough for one 68-byte RMC. A
    // read of 0 or an error records nothing.
    char buf[100];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        peers().timesync.emplace_back(buf, n);
}

std::string ubx_frame(unsigned char cls, unsigned char id, const std::string &payload)
{
    // Two sync bytes, class, id, then the payload length, low byte first and high byte second.
    std::string f = {'\xB5', '\x62', static_cast<char>(cls), static_cast<char>(id),
                     static_cast<char>(payload.size() & 0xFF), static_cast<char>(payload.size() >> 8)};
    f += payload;
    // Two running 8-bit sums that wrap mod 256 are taken over everything after the sync bytes. The
    // first sums the bytes, the second sums the first's running values, and they are appended in
    // that order.
    unsigned char a = 0, b = 0;
    for (std::size_t i = 2; i < f.size(); ++i) {
        a += static_cast<unsigned char>(f[i]);
        b += a;
    }
    return f + static_cast<char>(a) + static_cast<char>(b);
}

void gps_test::SetUp()
{
    loop_setup();
    captured_log().clear();
    peers() = gps_peer_record();
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // literal pointer.
    char dir[] = "/tmp/gps_fifoXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    fifo_dir = dir;
    gpio_gps_set_fifo_dir(dir);
}

void gps_test::TearDown()
{
    gpio_gps_shutdown(&service);
    if (receiver >= 0)
        close(receiver);
    sys_reset();
    std::system(("rm -rf " + fifo_dir).c_str());
}

void gps_test::start(int bufsize)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    receiver = sv[0];
    // The default of 0 is passed on as the service's bufsize unchanged.
    service.bufsize = bufsize;
    ASSERT_EQ(gpio_gps_setup_service(&service, sv[1]), 0);
}

void gps_test::send(const std::string &bytes)
{
    ASSERT_EQ(write(receiver, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    drain_loop();
}

void gps_test::drain_loop() { loop_drain(); }

void gps_test::tick(int n) { loop_tick(n); }

std::vector<std::string> gps_test::queued() const
{
    return {service.ingest->queue.begin(), service.ingest->queue.end()};
}
