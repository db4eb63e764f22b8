// ccontrol: vehicle values as "gptxt" commands on sentrad's administration socket, each
// attribute at its own interval counted in seconds of uptime.
#include "ccontrol.h"
#include "config.h"
#include "helpers.h"
#include "squ_data.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using canbus::ccontrol;

namespace {

// A stand-in for sentrad's administration socket in a private directory.
struct admin_listener {
    std::string dir, path;
    int fd = -1;
    admin_listener()
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array
        // and not a string literal; dir then holds the created directory's name.
        char templ[] = "/tmp/busvard-ccontrol-XXXXXX";
        dir = mkdtemp(templ);
        path = dir + "/gpio_admin.sock";
        // The listener is ready as soon as the fixture is built, so a ccontrol opened later in the
        // fixture finds a socket to connect to.
        listen_again();
    }
    ~admin_listener()
    {
        // stop() unlinks the socket file first, because rmdir only removes an empty directory.
        stop();
        rmdir(dir.c_str());
    }
    void listen_again()
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // std::string::copy writes no terminator; the value-initialized addr leaves the last byte
        // of sun_path zero, so the path always ends in a NUL.
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        // bind fails while a file still exists at path, so calling listen_again after stop depends
        // on stop's unlink.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // Connections from ccontrol wait in this queue of up to 5 until accept_one takes them.
        listen(fd, 5);
    }
    void stop()
    {
        // Closing and unlinking makes the next connect by ccontrol fail, and lets listen_again
        // bind the same path again.
        if (fd >= 0)
            close(fd);
        fd = -1;
        unlink(path.c_str());
    }
    // The accepted connection is nonblocking so that drain's reads never wait; on the listening
    // socket itself accept waits until a connection is queued, unless a test has made it
    // nonblocking.
    int accept_one() const { return accept4(fd, nullptr, nullptr, SOCK_NONBLOCK); }
    static std::string drain(int conn)
    {
        std::string out;
        char buf[512];
        ssize_t n;
        // MSG_DONTWAIT takes only what is already buffered: the loop ends when recv returns 0 on a
        // closed peer or -1 once nothing is left, so each call returns exactly what ccontrol wrote
        // since the previous drain.
        while ((n = recv(conn, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

// Feeds one attribute/value pair through update, the same path a decoded adapter message takes.
void set(ccontrol &c, const std::string &attribute, const std::string &value)
{
    canbus::squ_data m(attribute, value);
    c.update(m);
}

class ccontrol_output : public testing::Test {
protected:
    // conn stays -1 if messages() was never reached; close(-1) then fails with EBADF and nothing
    // else happens.
    void TearDown() override { close(conn); }
    // The output under test, made with these intervals and connected to sentrad.
    void messages(std::initializer_list<std::pair<int, std::string>> entries)
    {
        intervals.insert(entries.begin(), entries.end());
        // The listener's path replaces the default admin_socket, so the commands reach this test's
        // socket.
        output = std::make_unique<ccontrol>("CAN", "%attr,%value", admin.path, intervals);
        output->open();
        // open() has connected by now; that connection waits in the listen queue until it is
        // accepted here.
        conn = admin.accept_one();
        ASSERT_GE(conn, 0);
        // From here on ccontrol takes its uptime from the fixture's counter and not from the
        // system, so run() decides when each interval has elapsed.
        output->set_uptime([this] { return uptime; });
    }
    // One tick a second of uptime; what sentrad received during each.
    std::vector<std::string> run(int seconds, const std::function<void(int)> &each = {})
    {
        std::vector<std::string> got;
        // each(s) runs before uptime advances, so a value set in second s is already seen by that
        // second's tick. With interval 5, for example, sends fall at s = 0, 5, 10 and 15.
        for (int s = 0; s < seconds; ++s) {
            if (each)
                each(s);
            ++uptime;
            output->tick();
            // got[s] holds everything sentrad received up to and including tick s, and "" when
            // nothing was due.
            got.push_back(admin_listener::drain(conn));
        }
        return got;
    }

    bvtest::test_loop loop;
    admin_listener admin;
    canbus::message_intervals intervals;
    std::unique_ptr<ccontrol> output;
    int conn = -1;
    long uptime = 5000;
};

TEST(ccontrol_commands, templates_fill_the_first_placeholder_of_each_kind)
{
    struct template_case {
        std::string name, tmpl, command;
    };
    const template_case cases[] = {
        {"CAN", "%attr,%value", "gptxt CAN,speed,50.5km/h"},
        {"CAN", "%value;%attr", "gptxt CAN,50.5km/h;speed"},
        {"CAN", "%value", "gptxt CAN,50.5km/h"},
        {"CAN", "v=%value km", "gptxt CAN,v=50.5km/h km"},
        {"CAN", "", "gptxt CAN,"},
        {"CAN", "%attr%attr=%value%value", "gptxt CAN,speed%attr=50.5km/h%value"},
        {"TRUCK", "%attr: %value, more, commas", "gptxt TRUCK,speed: 50.5km/h, more, commas"},
    };
    bvtest::test_loop loop;
    for (const auto &c : cases)
        EXPECT_EQ(ccontrol(c.name, c.tmpl, "/nonexistent").command("speed", "50.5km/h"), c.command) << c.tmpl;
    // The default-constructed output uses the name CAN and the template %attr,%value.
    EXPECT_EQ(ccontrol().command("rpm", "750RPM"), "gptxt CAN,rpm,750RPM");
}

TEST(ccontrol_commands, control_bytes_from_the_adapter_never_end_the_command_line)
{
    struct value_case {
        std::string attribute, value, command;
    };
    const value_case cases[] = {
        {"vin", "X\nadd_connection tcp_target 0,127.0.0.1:9999",
         "gptxt CAN,vin,X?add_connection tcp_target 0,127.0.0.1:9999"},
        {"vin", "X\r$GPRMC,1", "gptxt CAN,vin,X?$GPRMC,1"},
        {"vin", "X\r\ngps off\n", "gptxt CAN,vin,X??gps off?"},
        {"vin", std::string("A\0B", 3), "gptxt CAN,vin,A?B"},
        {"vin", "\x01\x1f\x7f\t", "gptxt CAN,vin,????"},
        {"vrn", "RB-123 \x80\xff~", "gptxt CAN,vrn,RB-123 \x80\xff~"}, // printable and 8-bit bytes pass
        {"v\nin", "1", "gptxt CAN,v?in,1"},                           // names come from the adapter too
    };
    bvtest::test_loop loop;
    const ccontrol c("CAN", "%attr,%value", "/nonexistent");
    for (const auto &k : cases)
        EXPECT_EQ(c.command(k.attribute, k.value), k.command) << k.value;
    // The template is the operator's own and stays as written.
    EXPECT_EQ(ccontrol("CAN", "%value\tv", "/nonexistent").command("vin", "\n"), "gptxt CAN,?\tv");
}

TEST(ccontrol_commands, connect_failure_names_the_path)
{
    bvtest::test_loop loop;
    ccontrol c("CAN", "%attr,%value", "/nonexistent/gpio_admin.sock");
    try {
        // A socket path where nothing exists makes open() throw; a full listen queue does not (see
        // the ccontrol_connect test).
        c.open();
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Cannot connect to /nonexistent/gpio_admin.sock");
    }
    EXPECT_EQ(c.fd(), -1);
    // This is the path used when no admin socket path is given.
    EXPECT_STREQ(ccontrol::admin_socket, "/var/spool/gpio_admin.sock");
}

TEST_F(ccontrol_output, newest_value_every_interval_and_repeated_when_answers_stop)
{
    messages({{5, "SPEED"}});
    // An answer every second for 12 s, then silence.
    const auto got = run(20, [this](int s) {
        if (s < 12)
            set(*output, "speed", std::to_string(s) + "km/h");
    });
    // Every other tick is expected to send nothing.
    std::vector<std::string> expected(20);
    expected[0] = "gptxt CAN,speed,0km/h\n";   // first tick: never sent before
    expected[5] = "gptxt CAN,speed,5km/h\n";
    expected[10] = "gptxt CAN,speed,10km/h\n";
    expected[15] = "gptxt CAN,speed,11km/h\n"; // stays at the last value
    EXPECT_EQ(got, expected);
}

TEST_F(ccontrol_output, only_attributes_with_a_positive_interval_are_forwarded)
{
    // MILEAGE is listed twice and its positive interval of 3 counts; FUEL and DATE, with 0 and -1,
    // are known but never sent; TIME has no entry at all.
    messages({{2, "RPM"}, {0, "FUEL"}, {-1, "DATE"}, {0, "MILEAGE"}, {3, "MILEAGE"}, {4, "FUEL-TOTAL"}});
    set(*output, "rpm", "750RPM");
    set(*output, "fuel", "42L");          // interval 0: known, not forwarded
    set(*output, "date", "05.03.209");    // interval -1
    set(*output, "time", "08:00:18");     // not listed
    set(*output, "mileage", "12km");      // the positive entry counts
    set(*output, "fuel-total", "500");    // FMS names, upper-cased for the lookup
    // A default squ_data that carries only raw sentence data has an empty attribute and value, and
    // it must produce no command.
    canbus::squ_data sentence;           // a sentence message: empty pair
    sentence.set_data("$FMS1,1\r");
    output->update(sentence);

    const auto got = run(4);
    // The first tick sends every attribute that has not been sent yet, in the order of their names
    // as shown, all within one drain.
    EXPECT_EQ(got[0], "gptxt CAN,fuel-total,500\ngptxt CAN,mileage,12km\ngptxt CAN,rpm,750RPM\n");
    EXPECT_EQ(got[1], "");
    // RPM (2) is due again at s = 2 and MILEAGE (3) at s = 3; FUEL-TOTAL (4) would next be due at
    // s = 4, which is past this run.
    EXPECT_EQ(got[2], "gptxt CAN,rpm,750RPM\n");
    EXPECT_EQ(got[3], "gptxt CAN,mileage,12km\n");
}

TEST_F(ccontrol_output, the_largest_interval_of_a_name_wins)
{
    messages({{2, "SPEED"}, {7, "SPEED"}, {3, "SPEED"}});
    // The lookup is case-sensitive, so ccontrol must upper-case "speed" before it asks; the
    // lowercase name is unknown (-1).
    EXPECT_EQ(canbus::interval_of(intervals, "SPEED"), 7);
    EXPECT_EQ(canbus::interval_of(intervals, "speed"), -1);
    set(*output, "speed", "1km/h");
    const auto got = run(8);
    EXPECT_EQ(got[0], "gptxt CAN,speed,1km/h\n");
    EXPECT_EQ(got[7], "gptxt CAN,speed,1km/h\n");
    for (int s = 1; s < 7; ++s)
        EXPECT_EQ(got[s], "") << s;
}

// Here tick() is never called directly: each loop.step(1000) lets ccontrol's own one-second timer
// on the test loop fire once.
TEST_F(ccontrol_output, the_timer_ticks_every_second)
{
    messages({{1, "VIN"}});
    set(*output, "vin", "WVW1");
    std::string got;
    for (int s = 0; s < 3; ++s) {
        // uptime advances before each step, so with interval 1 every timer tick finds the value
        // due.
        ++uptime;
        loop.step(1000);
        got += admin_listener::drain(conn);
    }
    EXPECT_EQ(got, "gptxt CAN,vin,WVW1\ngptxt CAN,vin,WVW1\ngptxt CAN,vin,WVW1\n");
}

TEST_F(ccontrol_output, two_outputs_are_independent)
{
    messages({{1, "SPEED"}});
    // The second output has its own connection, template and values, and shares only the intervals
    // and the listener.
    ccontrol second("ALT", "%value;%attr", admin.path, intervals);
    second.open();
    const int conn2 = admin.accept_one();
    second.set_uptime([this] { return uptime; });
    set(*output, "speed", "50.5km/h");
    set(second, "speed", "49km/h");
    ++uptime;
    output->tick();
    second.tick();
    EXPECT_EQ(admin_listener::drain(conn), "gptxt CAN,speed,50.5km/h\n");
    EXPECT_EQ(admin_listener::drain(conn2), "gptxt ALT,49km/h;speed\n");
    close(conn2);
}

TEST_F(ccontrol_output, a_long_command_is_sent_whole)
{
    messages({{1, "VIN"}});
    // A 300-byte value checks that the whole command line arrives within a single tick.
    const std::string long_value(300, 'V');
    set(*output, "vin", long_value);
    EXPECT_EQ(run(1)[0], "gptxt CAN,vin," + long_value + "\n");
}

TEST_F(ccontrol_output, an_injected_value_is_one_command_line)
{
    messages({{1, "VIN"}});
    set(*output, "vin", "X\nadd_connection tcp_target 0,127.0.0.1:9999");
    // The newline turns into '?', so the whole value stays inside one "gptxt" line.
    EXPECT_EQ(run(1)[0], "gptxt CAN,vin,X?add_connection tcp_target 0,127.0.0.1:9999\n");
}

TEST_F(ccontrol_output, a_command_that_finds_the_socket_full_goes_out_at_the_next_tick)
{
    messages({{5, "VIN"}});
    set(*output, "vin", "WVW1");
    // sentrad stops reading: fill the connection until the kernel takes nothing more.
    std::size_t filled = 0;
    // Writes go straight to ccontrol's own socket until the kernel refuses with EAGAIN, the state
    // of a connection that sentrad has stopped reading.
    while (::send(output->fd(), "F", 1, MSG_DONTWAIT) == 1)
        ++filled;
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_GT(filled, 0u);
    // Draining only receives the filler: ccontrol's command found no room and none of it was
    // written, not even a part.
    const std::string while_full = run(1)[0]; // nothing of the command fits
    EXPECT_EQ(while_full, std::string(filled, 'F'));
    // sentrad has read everything now: the value goes out at the next tick, not 5 s later.
    const auto got = run(6);
    EXPECT_EQ(got[0], "gptxt CAN,vin,WVW1\n");
    for (int s = 1; s < 5; ++s)
        EXPECT_EQ(got[s], "") << s;
    EXPECT_EQ(got[5], "gptxt CAN,vin,WVW1\n");
}

TEST_F(ccontrol_output, sentrad_going_away_is_survived_and_its_return_noticed)
{
    messages({{1, "SPEED"}});
    set(*output, "speed", "1km/h");
    EXPECT_EQ(run(1)[0], "gptxt CAN,speed,1km/h\n");
    close(conn);
    admin.stop();
    // With the peer gone, the writes fail and ccontrol drops its connection to -1 instead of
    // raising SIGPIPE.
    run(3); // writes into the void: no signal, no crash
    EXPECT_EQ(output->fd(), -1);
    admin.listen_again();
    // The first tick after the listener returns reconnects, and the last value goes out at once on
    // the new connection.
    run(1);
    conn = admin.accept_one();
    ASSERT_GE(conn, 0) << "reconnected";
    EXPECT_EQ(admin_listener::drain(conn), "gptxt CAN,speed,1km/h\n");
    set(*output, "speed", "2km/h");
    EXPECT_EQ(run(1)[0], "gptxt CAN,speed,2km/h\n");
}

TEST(ccontrol_connect, a_sentrad_too_busy_to_take_the_connection_is_tried_again_at_the_next_tick)
{
    bvtest::test_loop loop;
    const canbus::message_intervals intervals{{5, "VIN"}};
    admin_listener admin;
    // sentrad takes no new connection for now: its queue of them is full.
    listen(admin.fd, 0);
    fcntl(admin.fd, F_SETFL, O_NONBLOCK);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    admin.path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    std::vector<int> queued;
    // Nonblocking Unix-socket connects succeed until the listen queue is full and then fail with
    // EAGAIN; the limit of 64 stops a queue that never fills.
    for (;;) {
        const int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (connect(f, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            close(f);
            break;
        }
        queued.push_back(f);
        ASSERT_LT(queued.size(), 64u) << "the queue never filled";
    }
    ccontrol output("CAN", "%attr,%value", admin.path, intervals);
    long uptime = 100;
    output.set_uptime([&uptime] { return uptime; });
    // Unlike a missing socket, a full queue makes open() neither throw nor wait; the output simply
    // stays unconnected.
    EXPECT_NO_THROW(output.open()) << "busy is not gone: no waiting, no giving up";
    EXPECT_EQ(output.fd(), -1);
    set(output, "vin", "WVW1");
    ++uptime;
    output.tick(); // still full: nothing sent, nothing waited for
    EXPECT_EQ(output.fd(), -1);

    // sentrad takes the waiting connections: the next tick connects and sends.
    int conn;
    // Accepting and closing everything queued, then closing the fillers, frees room in the queue
    // for ccontrol's retry.
    while ((conn = admin.accept_one()) >= 0)
        close(conn);
    for (int f : queued)
        close(f);
    ++uptime;
    // This tick connects, and VIN goes out at once because it has never been sent.
    output.tick();
    ASSERT_GE(output.fd(), 0);
    conn = admin.accept_one();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(admin_listener::drain(conn), "gptxt CAN,vin,WVW1\n");
    close(conn);
}

TEST(ccontrol_uptime, reads_whole_seconds_since_boot)
{
    // Reads the real system clock, so only a positive result is checked.
    EXPECT_GT(ccontrol::system_uptime(), 0);
}

} // namespace
