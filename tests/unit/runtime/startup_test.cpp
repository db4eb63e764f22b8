// Command line, PID file, route watcher, signal reactions and start-up timers.
#include "syslog_capture.h"

#include "config/config.h"
#include "runtime/reload.h"
#include "runtime/context.h"
#include "runtime/loop.h"
#include "runtime/routewatch.h"
#include "runtime/startup.h"
#include "io/io.h"
#include "modem/bringup.h"
#include "modem/modem.h"
#include "gps/gps.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// args is taken by value, so the char pointers into its strings stay valid for the whole call; the
// argv array ends with a null entry as the C convention requires.
int run_options(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return gpio_parse_options(static_cast<int>(args.size()), argv.data());
}

// The option tests check only that this text appears somewhere in stderr.
const std::string usage =
    "sentrad: [-f] [-c config] [-p pid_file]\n"
    "\t-c config      use this config file (default: /etc/tessaro.conf)\n"
    "\t-f             do not daemonize\n"
    "\t-h             show this help\n"
    "\t-p pid_file    use this pid file (default: /var/run/sentrad)\n";

// Each test gets its own temporary directory. Start-up state is rebuilt from a single program
// path, the daemonize flag is reset to true so that -f has something to change, and captured log
// lines are dropped. TearDown removes all timers before deleting the directory.
class startup_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A char array, because mkdtemp replaces the XXXXXX in place.
        char dir[] = "/tmp/sentrad-startup-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        char arg0[] = "/usr/sbin/sentrad";
        char *argv[] = {arg0, nullptr};
        // environ is the process's own environment, passed through unchanged.
        ASSERT_TRUE(gpio_startup_init(1, argv, environ));
        sentrad_daemonize = true;
        captured_log().clear();
    }
    void TearDown() override
    {
        sys_cleanup_timers();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string dir_;
};

} // namespace

// With no options given, the program name is the last part of the path in argv[0], and both paths
// take their defaults.
TEST_F(startup_test, program_name_and_default_paths)
{
    EXPECT_EQ(sentrad_program_name, "sentrad");
    EXPECT_EQ(sentrad_pid_path, "/var/run/sentrad.pid");
    EXPECT_EQ(sentrad_config_path, "/etc/tessaro.conf");
}

// A full option set clears daemonize and sets both paths. -h returns 1; an unknown option, -c
// without its argument, and an extra non-option argument each return -1. Every case prints the
// usage text.
TEST_F(startup_test, options)
{
    EXPECT_EQ(run_options({"sentrad", "-f", "-c", "/tmp/x.conf", "-p", "/tmp/x.pid"}), 0);
    EXPECT_FALSE(sentrad_daemonize);
    EXPECT_EQ(sentrad_config_path, "/tmp/x.conf");
    EXPECT_EQ(sentrad_pid_path, "/tmp/x.pid");

    struct {
        std::vector<std::string> args;
        int result;
    } cases[] = {
        {{"sentrad", "-h"}, 1},
        {{"sentrad", "-x"}, -1},
        {{"sentrad", "-c"}, -1},
        {{"sentrad", "extra", "-q"}, -1},
    };
    for (auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_options(c.args), c.result) << c.args[1];
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(usage), std::string::npos) << err;
    }
}

// A successful create returns a descriptor above 0, and the PID is written without a newline. A
// live PID gives 0 with a message. A dead or unparsable PID is removed and the file is created
// again. A directory in its place, or a missing parent directory, gives -1 with the errno text.
TEST_F(startup_test, pid_file_fresh_live_stale_and_unreadable)
{
    const std::string path = dir_ + "/s.pid";
    testing::internal::CaptureStderr();
    int fd = gpio_pidfile_create(path.c_str(), 2);
    ASSERT_GT(fd, 0);
    ASSERT_EQ(gpio_pidfile_write(fd, getpid()), 0);
    close(fd);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::to_string(getpid())); // no newline

    // a live pid: refused
    EXPECT_EQ(gpio_pidfile_create(path.c_str(), 2), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "sentrad already running with PID " + std::to_string(getpid()) + "\n");

    // a dead pid: removed, then created
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    std::ofstream(path, std::ios::trunc) << child;
    testing::internal::CaptureStderr();
    fd = gpio_pidfile_create(path.c_str(), 2);
    err = testing::internal::GetCapturedStderr();
    EXPECT_GT(fd, 0);
    close(fd);
    EXPECT_EQ(err, "Removing stale PID file " + path + "\n");

    // text that names no process is stale too (pid 0 would ask about our own group)
    std::ofstream(path, std::ios::trunc) << "garbage";
    testing::internal::CaptureStderr();
    fd = gpio_pidfile_create(path.c_str(), 2);
    testing::internal::GetCapturedStderr();
    EXPECT_GT(fd, 0);
    close(fd);

    // cannot be read: the start stops
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(gpio_pidfile_create(path.c_str(), 2), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Reading existing PID file failed: Is a directory\n");

    // cannot be created
    const std::string nodir = dir_ + "/missing/s.pid";
    testing::internal::CaptureStderr();
    EXPECT_EQ(gpio_pidfile_create(nodir.c_str(), 2), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "PID file " + nodir + ": No such file or directory\n");
}

namespace {

// Builds a netlink datagram: a header whose length covers the whole buffer, an rtmsg for AF_INET
// placed after NLMSG_HDRLEN, and 8 zeroed bytes at the end. Only the message type and the route
// type vary between calls.
std::vector<unsigned char> route_message(unsigned short type, unsigned char route_type)
{
    std::vector<unsigned char> buffer(NLMSG_SPACE(sizeof(rtmsg)) + 8, 0);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<unsigned>(buffer.size());
    header.nlmsg_type = type;
    std::memcpy(buffer.data(), &header, sizeof header);
    rtmsg route{};
    route.rtm_family = AF_INET;
    route.rtm_type = route_type;
    std::memcpy(buffer.data() + NLMSG_HDRLEN, &route, sizeof route);
    return buffer;
}

} // namespace

// A change counts only for unicast RTM_NEWROUTE or RTM_DELROUTE, and only when its second differs
// from the last accepted one, so a clock stepped back is accepted and then limits from there. That
// makes 5 accepted cases, and 5 log lines.
TEST_F(startup_test, route_changes_rate_limited_to_one_per_second)
{
    sentrad_context ctx;
    gpio_routewatch_last_change = 0;
    struct {
        unsigned short type;
        unsigned char route_type;
        long now;
        bool accepted;
    } cases[] = {
        {RTM_NEWROUTE, RTN_UNICAST, 1000, true},
        {RTM_NEWROUTE, RTN_UNICAST, 1000, false}, // same second
        {RTM_DELROUTE, RTN_UNICAST, 1001, true},
        {RTM_NEWROUTE, RTN_LOCAL, 1002, false},   // not unicast
        {RTM_NEWROUTE, RTN_BROADCAST, 1002, false},
        {RTM_NEWLINK, RTN_UNICAST, 1002, false},  // not a route
        {RTM_NEWROUTE, RTN_UNICAST, 1002, true},
        {RTM_NEWROUTE, RTN_UNICAST, 1002 - 3 * 3600, true},  // clock stepped back: counts
        {RTM_DELROUTE, RTN_UNICAST, 1002 - 3 * 3600, false}, // and limits from there
        {RTM_NEWROUTE, RTN_UNICAST, 1003 - 3 * 3600, true},
    };
    for (const auto &c : cases) {
        const auto msg = route_message(c.type, c.route_type);
        EXPECT_EQ(gpio_routewatch_handle(&ctx, msg.data(), msg.size(), c.now), c.accepted) << c.now;
    }
    EXPECT_EQ(count_logs("Routing table changed, restarting GPS targets\n"), 5);
    // the re-read is scheduled (not the full kind), once
    sys_timer *t = sys_timer_find(gpio_reread_config_routes, &ctx);
    // After the single timer found is deleted, none is left, which proves that five accepted
    // changes scheduled only one re-read.
    ASSERT_NE(t, nullptr);
    sys_timer_delete(t);
    EXPECT_EQ(sys_timer_find(gpio_reread_config_routes, &ctx), nullptr);
    EXPECT_EQ(sys_timer_find(gpio_reread_config_full, &ctx), nullptr);
    // a short datagram is ignored
    const auto msg = route_message(RTM_NEWROUTE, RTN_UNICAST);
    // 10 bytes is shorter than a netlink header (16 bytes), so nothing is read or scheduled.
    EXPECT_FALSE(gpio_routewatch_handle(&ctx, msg.data(), 10, 5000));
}

TEST_F(startup_test, sigusr1_schedules_a_full_reread)
{
    sentrad_context ctx;
    // Two signals log twice, yet find and delete leave no second timer behind, so the pending
    // re-read is not duplicated.
    gpio_signal_hook(&ctx, SIGUSR1);
    gpio_signal_hook(&ctx, SIGUSR1);
    EXPECT_EQ(count_logs("Schedule reparsing of config file\n"), 2);
    sys_timer *t = sys_timer_find(gpio_reread_config_full, &ctx);
    ASSERT_NE(t, nullptr);
    sys_timer_delete(t);
    EXPECT_EQ(sys_timer_find(gpio_reread_config_full, &ctx), nullptr); // one pending only
}

// Opens /dev/null for each target. The hook leaves descriptor 0 on the UDP, file and serial
// targets. A connected TCP target keeps an open descriptor and moves to state 5, while a
// connecting one ends in state 3.
TEST_F(startup_test, sigusr2_reopens_outputs)
{
    sentrad_context ctx;
    auto add = [&](unsigned kind, gps_tcp_state state) -> gps_target & {
        gps_target &t = ctx.gps.targets.emplace_front();
        t.flags = kind;
        t.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        t.state = state;
        return t;
    };
    gps_target &udp = add(GPS_TARGET_UDP, GPS_TCP_CLOSED);
    gps_target &file = add(GPS_TARGET_FILE, GPS_TCP_CLOSED);
    gps_target &serial = add(GPS_TARGET_SERIAL, GPS_TCP_CLOSED);
    gps_target &tcp_up = add(GPS_TARGET_TCP, GPS_TCP_CONNECTED);
    gps_target &tcp_connecting = add(GPS_TARGET_TCP, GPS_TCP_CONNECTING);
    gpio_signal_hook(&ctx, SIGUSR2);
    EXPECT_EQ(udp.fd, 0);
    EXPECT_EQ(file.fd, 0);
    EXPECT_EQ(serial.fd, 0);
    EXPECT_GT(tcp_up.fd, 0);
    EXPECT_EQ(tcp_up.state, 5);
    EXPECT_EQ(tcp_connecting.state, 3);
    close(tcp_up.fd);
    close(tcp_connecting.fd);
}

// The descriptor numbers are only compared, never used for I/O: a value above 0 gets a periodic
// timer, while -1 and 0 get none. The watchdog gets no feed timer while its start flag is false,
// and each configured input gets a poll timer.
TEST_F(startup_test, periodic_timers_only_for_open_ports)
{
    sentrad_context ctx;
    ctx.power.fd = 10;
    ctx.status.fd = -1;
    ctx.reset_button.fd = 11;
    ctx.mode_button.fd = 0;
    ctx.watchdog.start = false;
    ctx.ignition.fd = 12;
    ctx.inputs.emplace_back().number = 1;
    gpio_io_start_timers(&ctx);
    EXPECT_NE(sys_timer_find(gpio_output_refresh, &ctx.power), nullptr);
    EXPECT_EQ(sys_timer_find(gpio_output_refresh, &ctx.status), nullptr);
    EXPECT_NE(sys_timer_find(gpio_button_poll, &ctx.reset_button), nullptr);
    EXPECT_EQ(sys_timer_find(gpio_button_poll, &ctx.mode_button), nullptr);
    EXPECT_EQ(sys_timer_find(gpio_watchdog_feed, &ctx), nullptr);
    EXPECT_NE(sys_timer_find(gpio_ignition_poll, &ctx.ignition), nullptr);
    EXPECT_NE(sys_timer_find(gpio_input_poll, &ctx.inputs.front()), nullptr);
}

// The one-second tick of the periodic GPTXT items comes with the GPS service, whether
// or not the receiver opens.
TEST_F(startup_test, gps_setup_starts_the_gptxt_tick)
{
    // The receiver path points into the empty test directory, yet the GPTXT tick timer is still
    // created; teardown then undoes the setup.
    auto ctx = std::make_unique<sentrad_context>();
    ctx->gps.start = false;
    ctx->gps.device = dir_ + "/no-receiver";
    gpio_gps_setup(ctx.get());
    EXPECT_NE(sys_timer_find(gpio_gptxt_tick, ctx.get()), nullptr);
    gpio_gps_teardown(ctx.get());
}

// main reads the configuration before it initialises the loop; the timers that read
// creates must still be there when the loop runs.
TEST_F(startup_test, timers_of_the_start_up_read_survive_the_loop_initialisation)
{
    // Each configuration names one modem and schedules the given callback on it while the file is
    // read.
    const struct {
        const char *config;
        sys_timer_callback scheduled; // on the first modem
    } cases[] = {
        {"[ppp]\nmodem = modem1\nstart = yes\n[modem]\nname = modem1\n", gpio_modem_bringup},
        {"[wan]\nmodem = modem1\nstart = yes\n[modem]\nname = modem1\n", gpio_wan_startup},
    };
    // WAN mode also starts the carrier watch: its lock files and WAN script stay in the
    // test's directory, never the host's.
    modem_bringup_paths().lock_dir = dir_;
    modem_bringup_paths().wan_script = dir_ + "/S45wan.sh";
    std::ofstream(dir_ + "/S45wan.sh") << "#!/bin/sh\n";
    ASSERT_EQ(chmod((dir_ + "/S45wan.sh").c_str(), 0755), 0);
    for (const auto &c : cases) {
        const std::string path = dir_ + "/tessaro.conf";
        std::ofstream(path) << c.config;
        sentrad_config_path = path;
        // For each case the config path points at the freshly written file and the loop is reset,
        // so the timer found afterwards comes only from this read.
        sentrad_running = false;
        sys_reset();
        auto ctx = std::make_unique<sentrad_context>();
        gpio_read_config_file(ctx.get(), 1);
        ASSERT_NE(sys_timer_find(c.scheduled, &ctx->modems[0]), nullptr) << c.config;

        // The loop is initialised only after the read, in the same order as at start-up, and the
        // timer must still be present afterwards.
        sys_init_signals();
        sys_init_fds();
        ASSERT_EQ(sys_init_timers_manual(), 0);
        EXPECT_NE(sys_timer_find(c.scheduled, &ctx->modems[0]), nullptr) << c.config;
        // Stops the carrier watch that WAN mode started before the next case resets the loop.
        gpio_wan_watch_stop(&ctx->modems[0]);
        sys_reset();
    }
    // Puts back the default modem paths so later tests do not see the test directory.
    modem_bringup_paths() = modem_paths();
}
