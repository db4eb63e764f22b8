// Supervision of the long-lived worker child, with a test entry in place of the SMS/AT
// worker: it reports on its standard output what it inherited, then runs its own loop.
#include "loop_driver.h"
#include "runtime/worker.h"

#include <csignal>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

// Never does anything; only its presence as a listed timer matters.
void parent_timer(void *) {}

// The worker: "ready <context> <clean|dirty>", then a loop of its own until SIGTERM.
void test_entry(void *context)
{
    // Clean means the child sees neither the parent's pending timer nor its terminate slot.
    bool clean = sys_timer_find(parent_timer, nullptr) == nullptr && sys_on_terminate == nullptr;
    printf("ready %d %s\n", *static_cast<int *>(context), clean ? "clean" : "dirty");
    // stdout is a pipe here and therefore fully buffered; without the flush, the parent's
    // read_line would wait for output that never arrives.
    fflush(stdout);
    sys_init_signals();
    sys_init_fds();
    sys_init_timers_manual();
    // The child's loop runs until SIGTERM makes a step report terminate, then the child exits with
    // status 1.
    for (;;)
        if (sys_loop_step(-1) == SYS_STEP_TERMINATE)
            _exit(1);
}

void returning_entry(void *) {}

// Reads byte by byte up to a newline, which is dropped, or up to end of file or a read error,
// returning whatever was read.
std::string read_line(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// Globals, because the hooks are captureless lambdas; SetUp resets them before each test.
bool terminating = false;
int died = 0, restarted = 0;
void *hook_context = nullptr;

class worker : public loop_test {
protected:
    int context = 42;
    worker_child record;

    void SetUp() override
    {
        loop_test::SetUp();
        terminating = false;
        died = restarted = 0;
        // The first hook tells the supervisor whether the daemon is terminating; the other two
        // count deaths and restarts and record the context they were given.
        worker_set_hooks({[] { return terminating; },
                          [](void *c) { ++died, hook_context = c; },
                          [](void *c) { ++restarted, hook_context = c; }});
        // The daemon's own state, which the worker must not inherit.
        sys_timer_create(100, 0, parent_timer, nullptr);
        sys_on_terminate = [] {};
    }
    void TearDown() override
    {
        // Marking the daemon as terminating first stops the worker's SIGTERM death from scheduling
        // a restart during teardown.
        terminating = true;
        loop_test::TearDown(); // SIGTERM ends the worker's loop
        worker_set_hooks({});
    }
    bool restarted_log() { return logged(LOG_INFO, "Restarting child process.\n"); }
};

TEST_F(worker, starts_once_with_its_output_on_a_pipe_and_nothing_of_the_daemons_loop)
{
    // A null entry returns 0 without forking anything.
    EXPECT_EQ(worker_start(&record, nullptr, &context), 0) << "no entry: nothing";
    EXPECT_FALSE(record.running);

    ASSERT_EQ(worker_start(&record, test_entry, &context), 0);
    ASSERT_TRUE(record.running);
    ASSERT_GT(record.output_fd, 0);
    EXPECT_EQ(read_line(record.output_fd), "ready 42 clean");

    pid_t pid = record.pid;
    captured_log().clear();
    // Starting again while the child is running only logs a warning; the PID stays the same.
    EXPECT_EQ(worker_start(&record, test_entry, &context), 0);
    EXPECT_TRUE(logged(LOG_WARNING, "Child already running\n"));
    EXPECT_EQ(record.pid, pid);
}

// The death is noticed through the loop. Eight ticks are not enough, the ninth starts a new child
// with a new PID, and 40 further ticks bring no second restart.
TEST_F(worker, a_dead_worker_is_restarted_on_the_ninth_tick)
{
    ASSERT_EQ(worker_start(&record, test_entry, &context), 0);
    EXPECT_EQ(read_line(record.output_fd), "ready 42 clean");
    pid_t first = record.pid;

    kill(first, SIGKILL);
    ASSERT_TRUE(run_until([&] { return died == 1; }));
    EXPECT_TRUE(logged(LOG_INFO, "Child process died (9), restarting soon...\n"));
    EXPECT_EQ(hook_context, &context);
    EXPECT_FALSE(record.running);

    tick(8);
    EXPECT_FALSE(restarted_log()) << "2 s are not over yet";
    EXPECT_EQ(restarted, 0);
    tick();
    EXPECT_TRUE(restarted_log());
    EXPECT_EQ(restarted, 1);
    ASSERT_TRUE(record.running);
    EXPECT_NE(record.pid, first);
    EXPECT_EQ(read_line(record.output_fd), "ready 42 clean");

    tick(40);
    EXPECT_EQ(restarted, 1) << "one restart per death";
}

// An entry that simply returns still ends the child, with status 0, and that death is followed by
// a restart just like the SIGKILL case.
TEST_F(worker, an_entry_that_returns_ends_the_child_with_status_0_and_is_restarted)
{
    ASSERT_EQ(worker_start(&record, returning_entry, &context), 0);
    ASSERT_TRUE(run_until([&] { return died == 1; }));
    EXPECT_TRUE(logged(LOG_INFO, "Child process died (0), restarting soon...\n"));
    tick(9);
    EXPECT_EQ(restarted, 1);
}

// With the terminating flag set, the death hook does not run, the death is not logged, and 20
// ticks bring no restart.
TEST_F(worker, no_restart_while_the_daemon_terminates)
{
    ASSERT_EQ(worker_start(&record, test_entry, &context), 0);
    EXPECT_EQ(read_line(record.output_fd), "ready 42 clean");
    terminating = true;
    kill(record.pid, SIGTERM);
    ASSERT_TRUE(run_until([&] { return !record.running; }));
    tick(20);
    EXPECT_EQ(died, 0);
    EXPECT_FALSE(logged(LOG_INFO, "Child process died (15), restarting soon...\n"));
    EXPECT_FALSE(restarted_log());
}

} // namespace
