// The "gps" and "gps_queue" admin commands, dispatched as the admin socket does: a
// zero-delay timer with the request, the reply on the requester's descriptor.
#include "gps_fixture.h"

#include "admin/admin_request.h"
#include "gps/gps_commands.h"
#include "runtime/context.h"
#include "read_to_end.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

namespace {

using namespace std::string_literals;

// Each test gets a fresh context, a non-blocking reply pipe and a pseudo-terminal. The slave
// side's path becomes the receiver device, so the service opens a real tty, and the test writes
// receiver bytes into the master side.
class commands : public ::testing::Test {
protected:
    // Declared before `gps`, which binds to a member of it. Members initialise in declaration
    // order, so the context exists when the reference is formed.
    std::unique_ptr<sentrad_context> ctx = std::make_unique<sentrad_context>();
    gps_service &gps = ctx->gps;
    // reply[1] is handed to the handlers as their reply descriptor, and the test reads reply[0].
    // O_NONBLOCK keeps a read of an empty pipe from waiting.
    int reply[2] = {-1, -1};
    int master = -1, slave = -1;
    std::string slave_path;

    void SetUp() override
    {
        // Runtime state is reset first so that descriptors and timers from an earlier test are not
        // carried over. Timers start only after signals and descriptors are set up.
        sys_reset();
        sys_init_signals();
        sys_init_fds();
        ASSERT_EQ(sys_init_timers_manual(), 0);
        // The peer record is a static shared by every test in the process, so it is replaced with
        // an empty one here.
        peers() = gps_peer_record();
        gpio_gps_set_fifo_dir("/nonexistent/gps"); // no FIFOs in these tests
        ASSERT_EQ(pipe2(reply, O_CLOEXEC | O_NONBLOCK), 0);
        char name[64];
        // The 64-byte buffer receives the slave's device path. That path is kept separately
        // because gps.device is later pointed elsewhere and then restored from it.
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        slave_path = name;
        gps.device = slave_path;
        gps.baudrate = 9600;
    }
    void TearDown() override
    {
        // The service is shut down while its descriptors are still open; the test's own pipe and
        // tty ends are closed afterwards.
        gpio_gps_shutdown(&gps);
        for (int fd : {reply[0], reply[1], master, slave})
            close(fd);
        sys_reset();
    }
    // arg null: a command line without argument.
    std::string run(void (*handler)(void *), const char *name, const char *arg)
    {
        // Dispatches a request the way the admin socket does. It fills an admin_request, arms a
        // zero-delay timer carrying it, fires the timer with one tick, then steps the loop without
        // waiting until a step times out. Finally it reads whatever the handler wrote to the pipe.
        // The request is not deleted here, because the pointer goes to the handler.
        auto *request = new admin_request;
        request->context = ctx.get();
        request->name = name;
        // A null arg leaves `argument` empty, which is distinct from an empty-string argument.
        if (arg)
            request->argument.emplace(arg);
        request->reply_fd = reply[1];
        sys_timer_create(0, 0, handler, request);
        sys_tick();
        while (sys_loop_step(0) != SYS_STEP_TIMEOUT) {
        }
        return read_to_end(reply[0]);
    }
    std::string gps_cmd(const char *arg = nullptr) { return run(gpio_gps_cmd_gps, "gps", arg); }
    // The "s" literal keeps the embedded NUL byte in the std::string; a plain C-string
    // concatenation would stop at it.
    static std::string prefixed(const std::string &text) { return "GPS message processing \0"s + text; }
};

// The steps run in order, and each depends on the state the previous one left. An unknown argument
// such as "sideways" gets only the prefix, with no text after it.
TEST_F(commands, gps_off_on_and_state)
{
    ASSERT_EQ(gpio_setup_gps(&gps), 0);
    ASSERT_GT(gps.fd, 0);
    const struct {
        const char *arg;
        std::string reply;
    } steps[] = {
        {nullptr, "is on\n"},
        {"on", "already started\n"},
        {"off", "stopped\n"},
        {nullptr, "is off\n"},
        {"off", "already stopped\n"},
        {"sideways", ""},
        {"on", "started\n"},
        {nullptr, "is on\n"},
    };
    for (const auto &s : steps)
        EXPECT_EQ(gps_cmd(s.arg), prefixed(s.reply)) << (s.arg ? s.arg : "(none)");
}

TEST_F(commands, while_stopped_nothing_is_read)
{
    ASSERT_EQ(gpio_setup_gps(&gps), 0);
    gps_cmd("off");
    const std::string vtg = "$GNVTG,,T,,M,0.045,N,0.083,K,A*37\r\n";
    // The sentence is written into the master while the service is off. It must still be waiting
    // in the tty, unread, when "on" is issued.
    ASSERT_EQ(write(master, vtg.data(), vtg.size()), static_cast<ssize_t>(vtg.size()));
    while (sys_loop_step(20) != SYS_STEP_TIMEOUT) {
    }
    EXPECT_TRUE(gps.ingest->queue.empty());
    gps_cmd("on");
    // This gives the reader up to 50 loop steps of 20 ms each to pick up the pending bytes.
    for (int i = 0; i < 50 && gps.ingest->queue.empty(); ++i)
        sys_loop_step(20);
    EXPECT_EQ(gps.ingest->queue.size(), 1u);
}

// Descriptors of this process open on `path`.
int opened(const std::string &path)
{
    // Counts this process's descriptors whose /proc/self/fd link resolves to `path`. An entry that
    // cannot be read, for example one closed during the walk, gives an empty path through the
    // error_code and so does not count. The bool comparison adds 0 or 1.
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        n += std::filesystem::read_symlink(entry.path(), ignored) == path;
    }
    return n;
}

// The loop refuses to register the reopened receiver. "on" must then report the errno text, close
// the tty it just opened, and leave the state off, so that a plain retry succeeds.
TEST_F(commands, gps_on_refused_by_the_loop_closes_the_receiver_again)
{
    ASSERT_EQ(gpio_setup_gps(&gps), 0);
    gps_cmd("off");
    ASSERT_EQ(opened(slave_path), 1); // the test's own end
    sys_refuse_next_add(SYS_ERR_NOMEM);
    EXPECT_EQ(gps_cmd("on"), prefixed("start failed: Cannot allocate memory\n"));
    EXPECT_EQ(opened(slave_path), 1) << "a receiver nobody reads is not kept open";
    EXPECT_EQ(gps_cmd(), prefixed("is off\n"));
    EXPECT_EQ(gps_cmd("on"), prefixed("started\n"));
    EXPECT_TRUE(sys_fd_registered(gps.fd));
}

// The same refusal at start-up. Setup still returns 0 and builds the ingest, but it keeps no
// receiver descriptor, so a later "on" has to open and register it.
TEST_F(commands, a_receiver_the_loop_refuses_at_start_up_is_closed_and_gps_on_retries)
{
    ASSERT_EQ(opened(slave_path), 1); // the test's own end
    sys_refuse_next_add(SYS_ERR_NOMEM);
    ASSERT_EQ(gpio_setup_gps(&gps), 0);
    EXPECT_EQ(gps.fd, -1);
    EXPECT_EQ(opened(slave_path), 1) << "a receiver nobody reads is not kept open";
    ASSERT_NE(gps.ingest, nullptr) << "the rest of the service is set up";
    EXPECT_EQ(gps_cmd(), prefixed("is off\n"));
    EXPECT_EQ(gps_cmd("on"), prefixed("started\n"));
    EXPECT_TRUE(sys_fd_registered(gps.fd));
}

// An unopenable device leaves both fd and ingest unset, yet setup returns 0. gps_queue then
// reports zero lengths. After the device is corrected, "on" must create the ingest and start the
// drain, which the delivery after the five ticks shows.
TEST_F(commands, gps_on_after_a_failed_start_sets_up_the_buffers)
{
    gps.device = "/nonexistent/ttyS2";
    ASSERT_EQ(gpio_setup_gps(&gps), 0);
    EXPECT_EQ(gps.fd, -1);
    EXPECT_EQ(gps.ingest, nullptr);
    EXPECT_EQ(gps_cmd(), prefixed("is off\n"));
    EXPECT_EQ(gps_cmd("on"), prefixed("start failed: No such file or directory\n"));
    EXPECT_EQ(gps.ingest, nullptr);
    EXPECT_EQ(run(gpio_gps_cmd_queue, "gps_queue", nullptr), "Buflen = 0\nQueue len = 0\n");

    gps.device = slave_path;
    EXPECT_EQ(gps_cmd("on"), prefixed("started\n"));
    ASSERT_NE(gps.ingest, nullptr);
    const std::string gga = "$GNGGA,204221.00,4624.27601,N,11701.24518,W,1,06,1.36,286.2,M,-18.2,M,,*77\r\n";
    ASSERT_EQ(write(master, gga.data(), gga.size()), static_cast<ssize_t>(gga.size()));
    for (int i = 0; i < 50 && gps.ingest->queue.empty(); ++i)
        sys_loop_step(20);
    EXPECT_EQ(gps.ingest->queue.size(), 1u);
    // Five ticks reach the first drain, the same count that drain_test's runs_once_a_second needs.
    for (int i = 0; i < 5; ++i) {
        sys_tick();
        while (sys_loop_step(0) != SYS_STEP_TIMEOUT) {
        }
    }
    EXPECT_EQ(peers().delivered, std::vector<std::string>{gga}); // the drain runs too
}

TEST_F(commands, gps_queue_reports_fill_and_length)
{
    ASSERT_EQ(gpio_setup_gps(&gps), 0);
    // "$GPGGA,1" has no line end, so its 8 bytes stay in the ingest buffer and give "Buflen = 8".
    // The two enqueued messages give "Queue len = 2".
    const std::string part = "$GPGGA,1";
    gpio_gps_ingest_bytes(&gps, part.data(), static_cast<int>(part.size()));
    gpio_gps_enqueue(&gps, "a", 1);
    gpio_gps_enqueue(&gps, "b", 1);
    EXPECT_EQ(run(gpio_gps_cmd_queue, "gps_queue", nullptr), "Buflen = 8\nQueue len = 2\n");
    // Once messages were lost to a full queue, the count follows.
    gps.queue_limit = 1;
    // The queue already holds 2 against a limit of 1, so both "c" and "d" are lost, which gives
    // "Dropped = 2".
    gpio_gps_enqueue(&gps, "c", 1);
    gpio_gps_enqueue(&gps, "d", 1);
    EXPECT_EQ(run(gpio_gps_cmd_queue, "gps_queue", nullptr), "Buflen = 8\nQueue len = 2\nDropped = 2\n");
}

} // namespace
