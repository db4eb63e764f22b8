// The connection table: exact columns of every kind of line.
#include "outputs_fixture.h"

#include "gps/gps.h"
#include "kvf_filter.h"
#include "read_to_end.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Builds an IPv4 address from dotted text and a host-order port; the port is stored in network
// order, so 13179 here prints back as 13179 in the table.
sockaddr_in address(const char *ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_aton(ip, &a.sin_addr);
    return a;
}

// Captures the table by handing the writer the write end of a pipe and reading the other end
// afterwards.
class listing_test : public outputs_test {
protected:
    // The table written to a pipe.
    std::string listing()
    {
        // The whole table is written before anything is read, so it has to fit in the pipe's
        // buffer.
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        gpio_gps_list_connections(&service, p[1]);
        // The write end is closed before reading so that read_to_end sees end of file instead of
        // waiting for more.
        close(p[1]);
        const std::string all = read_to_end(p[0]);
        close(p[0]);
        return all;
    }
    // Zeroing runs before the base TearDown, which shuts the service down while these entries are
    // still listed.
    void TearDown() override
    {
        // Descriptor numbers here are made up: nothing must be closed.
        for (auto *list : {&service.targets, &service.servers})
            for (auto &t : *list)
                t.fd = 0;
        outputs_test::TearDown();
    }
};

// The frame line, 71 '=' and a newline, expected above and below every table.
const std::string rule = std::string(71, '=') + "\n";

// One socket target's settings and the exact table line they must produce.
struct line_case {
    const char *name;
    unsigned flags;
    int fd;
    const char *identifier; // null: none
    const char *expected;
};

// The arrow column follows two flags: neither gives "-->", TO_RECEIVER "<->", CONTROL "-<>", both
// "<<>". The last column is "identifier:profile" or "(no ID)"; "NEW" was given no profile, so it
// shows 0. The descriptor is right-aligned in three columns, as "  7" and " 12".
const line_case socket_cases[] = {
    {"udp, direction 3, filtered", GPS_TARGET_UDP | GPS_TARGET_TO_RECEIVER | GPS_TARGET_CONTROL, 7, "GPS1",
     "CONN: udp   7        10.0.0.2:2000  <<>        10.0.0.1:13179 GPS1:2\n"},
    {"udp, direction 0", GPS_TARGET_UDP, 7, nullptr,
     "CONN: udp   7        10.0.0.2:2000  -->        10.0.0.1:13179 (no ID)\n"},
    {"tcp, direction 1", GPS_TARGET_TCP | GPS_TARGET_TO_RECEIVER, 12, nullptr,
     "CONN: tcp  12        10.0.0.2:2000  <->        10.0.0.1:13179 (no ID)\n"},
    {"tcp, direction 2, profile 0", GPS_TARGET_TCP | GPS_TARGET_CONTROL, 0, "NEW",
     "CONN: tcp   0        10.0.0.2:2000  -<>        10.0.0.1:13179 NEW:0\n"},
};

TEST_F(listing_test, socket_target_lines)
{
    // Registers profile 2 for "GPS1" once; each case then clears the targets, so every table holds
    // exactly one line.
    kvf_profile("GPS1", 2);
    for (const auto &c : socket_cases) {
        service.targets.clear();
        gps_target &t = add_target(c.flags, address("10.0.0.1", 13179));
        t.local = address("10.0.0.2", 2000);
        t.fd = c.fd;
        if (c.identifier)
            t.identifier = c.identifier;
        // The case name is streamed so a failure says which row broke.
        EXPECT_EQ(listing(), rule + c.expected + rule) << c.name;
    }
}

TEST_F(listing_test, serial_file_and_server_lines_in_list_order)
{
    gps_target &file = add_target(GPS_TARGET_FILE);
    file.path = "/var/log/gps.log";
    file.limit = 0x400000;
    file.count = 5;
    file.command = "gzip -f";
    gps_target &bare = add_target(GPS_TARGET_FILE);
    bare.path = "/mnt/gps";
    bare.limit = 1000;
    bare.count = 5;
    gps_target &serial = add_target(GPS_TARGET_SERIAL);
    serial.path = "/dev/ttyS1";
    serial.speed = 38400;
    serial.fd = 5;
    gps_target &tcp = add_server(GPS_TARGET_TCP, address("0.0.0.0", 2947));
    tcp.fd = 9;
    gps_target &udp = add_server(GPS_TARGET_UDP | GPS_TARGET_TO_RECEIVER, address("192.168.1.1", 13179));
    udp.identifier = "U";
    udp.fd = 11;
    EXPECT_EQ(listing(), rule +
                             "CONN: ser   5 /dev/ttyS1, 38400\n"
                             "CONN: file /mnt/gps, limit 1000, rotate 5, command (null)\n"
                             "CONN: file /var/log/gps.log, limit 4194304, rotate 5, command gzip -f\n"
                             "SERV: udp  11     192.168.1.1:13179 <->         0.0.0.0:0     U:0\n"
                             "SERV: tcp   9         0.0.0.0:2947  -->         0.0.0.0:0     (no ID) \n" +
                             rule);
}

TEST_F(listing_test, to_the_log_when_the_descriptor_is_0_and_lines_are_cut_at_127_characters)
{
    gps_target &file = add_target(GPS_TARGET_FILE);
    file.path = "/" + std::string(200, 'p');
    // Descriptor 0 sends the table to the log, one LOG_INFO entry per line and without the newline
    // on the connection line.
    gpio_gps_list_connections(&service, 0);
    ASSERT_EQ(captured_log().size(), 3u);
    for (const auto &l : captured_log())
        EXPECT_EQ(l.priority, LOG_INFO);
    EXPECT_EQ(captured_log()[0].text, rule);
    // "CONN: file " is 11 characters and "/" makes 12, so a 127-character cut leaves 115 of the
    // 200 'p's.
    EXPECT_EQ(captured_log()[1].text, "CONN: file /" + std::string(127 - 12, 'p'));
    EXPECT_EQ(captured_log()[2].text, rule);
}

} // namespace
