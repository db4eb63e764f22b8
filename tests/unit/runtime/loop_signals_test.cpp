// Signals in the system loop: handlers only note them; hooks and the hang-up and
// terminate slots run from the loop, before the next descriptor is served.
#include "loop_driver.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// Shared record of everything that ran (hooks, the hangup and terminate slots, served
// descriptors), in order; SetUp clears it and the tests compare the whole vector, so both order
// and count matter.
std::vector<std::string> events;

// Each hook records its letter followed by the signal number, so SIGUSR1 (10 on Linux) becomes
// "a10".
void hook_a(void *, int sig) { events.push_back("a" + std::to_string(sig)); }
void hook_b(void *, int sig) { events.push_back("b" + std::to_string(sig)); }
// SetUp installs these as the loop's hangup and terminate slots.
void hangup() { events.push_back("hangup"); }
void terminate() { events.push_back("terminate"); }

// An anonymous pipe; poke writes one byte so the read end becomes ready for the loop, and the
// destructor closes both ends when the test ends.
struct pipe_pair {
    int fds[2];
    pipe_pair() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~pipe_pair()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void poke() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
};

int raise_on_read = 0; // signal the first served descriptor delivers

// Reads the single byte that poke wrote so the descriptor is not ready again on the next step,
// then records its name. When a signal is armed it is delivered once and disarmed, so only the
// first descriptor served raises it.
void served(int fd, void *name)
{
    char c;
    EXPECT_EQ(read(fd, &c, 1), 1);
    events.push_back(static_cast<const char *>(name));
    if (raise_on_read) {
        sys_deliver_signal(raise_on_read);
        raise_on_read = 0;
    }
}

// The hooks are registered a before b, which is why every expected list shows the a entry before
// the b entry.
class signals : public loop_test {
protected:
    void SetUp() override
    {
        loop_test::SetUp();
        events.clear();
        raise_on_read = 0;
        sys_add_signal_hook(hook_a, nullptr);
        sys_add_signal_hook(hook_b, nullptr);
        sys_on_hangup = hangup;
        sys_on_terminate = terminate;
    }
};

// Each row delivers one signal, checks that the handler alone recorded nothing, then runs one
// non-blocking step. SIGHUP and SIGCHLD make the step report flags, SIGTERM reports terminate, the
// user signals leave it to time out, and SIGALRM is served as a descriptor.
TEST_F(signals, hooks_run_from_the_loop_in_registration_order)
{
    struct row {
        int sig;
        std::vector<std::string> after_step;
        int step_result;
    } rows[] = {
        {SIGUSR1, {"a10", "b10"}, SYS_STEP_TIMEOUT},
        {SIGUSR2, {"a12", "b12"}, SYS_STEP_TIMEOUT},
        {SIGHUP, {"a1", "b1", "hangup"}, SYS_STEP_FLAGS},
        {SIGCHLD, {"a17", "b17"}, SYS_STEP_FLAGS},
        {SIGALRM, {}, SYS_STEP_SERVED}, // a tick: no hooks, the timer pipe is served
        {SIGTERM, {"a15", "b15", "terminate"}, SYS_STEP_TERMINATE},
    };
    for (const row &r : rows) {
        events.clear();
        sys_deliver_signal(r.sig);
        EXPECT_TRUE(events.empty()) << "signal " << r.sig << ": nothing runs inside the handler";
        EXPECT_EQ(sys_loop_step(0), r.step_result) << "signal " << r.sig;
        EXPECT_EQ(events, r.after_step) << "signal " << r.sig;
    }
    events.clear();
    EXPECT_EQ(sys_loop_step(0), SYS_STEP_TERMINATE) << "the terminate flag is never cleared";
}

// raise runs the installed handler synchronously, so both signals are noted before the step, and
// that single step runs the hooks of both in the order they arrived.
TEST_F(signals, real_signals_take_the_same_way)
{
    raise(SIGUSR1);
    raise(SIGHUP);
    EXPECT_TRUE(events.empty());
    sys_loop_step(0);
    EXPECT_EQ(events, (std::vector<std::string>{"a10", "b10", "a1", "b1", "hangup"}));
}

// Both pipes are ready, but the first callback delivers SIGTERM. The step that served "one"
// reports served, and the next step reports terminate before "two" is ever read.
TEST_F(signals, terminate_between_two_ready_descriptors_comes_before_the_second)
{
    pipe_pair one, two;
    ASSERT_EQ(sys_add_fd(one.fds[0], served, (void *)"one"), 0);
    ASSERT_EQ(sys_add_fd(two.fds[0], served, (void *)"two"), 0);
    one.poke(), two.poke();
    raise_on_read = SIGTERM;
    EXPECT_EQ(sys_loop_step(0), SYS_STEP_SERVED);
    EXPECT_EQ(sys_loop_step(0), SYS_STEP_TERMINATE);
    EXPECT_EQ(events, (std::vector<std::string>{"one", "a15", "b15", "terminate"}));
}

// Unlike terminate, a hangup does not stop the loop: its hooks and slot run between the two
// descriptors, and "two" is still served afterwards.
TEST_F(signals, hangup_between_two_ready_descriptors_is_handled_before_the_second)
{
    pipe_pair one, two;
    ASSERT_EQ(sys_add_fd(one.fds[0], served, (void *)"one"), 0);
    ASSERT_EQ(sys_add_fd(two.fds[0], served, (void *)"two"), 0);
    one.poke(), two.poke();
    raise_on_read = SIGHUP;
    drain();
    EXPECT_EQ(events, (std::vector<std::string>{"one", "a1", "b1", "hangup", "two"}));
}

// The child sends SIGTERM from outside after a pause, so the parent is already waiting in the
// loop. The signal must cut the wait short: either that step reports terminate itself, or a
// following zero-timeout step does.
TEST_F(signals, a_terminate_signal_ends_the_wait)
{
    pid_t parent = getpid();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        usleep(100 * 1000); // let the parent go to sleep in the loop first
        kill(parent, SIGTERM);
        _exit(0);
    }
    int first = sys_loop_step(20000);
    EXPECT_NE(first, SYS_STEP_TIMEOUT) << "the wait outlasted the signal";
    if (first != SYS_STEP_TERMINATE) {
        EXPECT_EQ(sys_loop_step(0), SYS_STEP_TERMINATE);
    }
    EXPECT_EQ(events.back(), "terminate");
    waitpid(child, nullptr, 0);
}

// Reads back the installed dispositions. SIGPIPE is ignored. Each listed signal has a handler
// without SA_RESTART, so a blocking wait returns early when it arrives, and each handler masks the
// loop's seven signals while it runs.
TEST_F(signals, handlers_do_not_restart_calls_and_block_each_other)
{
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGSEGV, SIGQUIT, SIGXFSZ}) {
        sigaction(sig, nullptr, &sa);
        EXPECT_EQ(sa.sa_flags & SA_RESTART, 0) << sig;
        for (int masked : {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
            EXPECT_TRUE(sigismember(&sa.sa_mask, masked)) << sig << " masks " << masked;
    }
}

// Fatal signals: the hooks run at once (the process is about to end).
void report_fatal(void *, int sig)
{
    // EXPECT_EXIT matches this stderr line, which shows the signal and the most recent captured
    // log text, or an empty string when nothing has been logged.
    fprintf(stderr, "hook %d, log \"%s\"\n", sig, captured_log().empty() ? "" : captured_log().back().text.c_str());
}
// Raises a second fatal signal while the first is still being handled.
void second_fatal(void *, int) { sys_deliver_signal(SIGFPE); }
// Prints only if the hooks keep running after that second fatal signal.
void after_second(void *, int) { fprintf(stderr, "still running\n"); }

using signals_death = signals;

// Inside the death-test child, the report hook is added after the fixture's hooks and SIGQUIT is
// raised. The expected output shows that the fatal message is logged before the hooks run, and
// that the process exits with 127.
TEST_F(signals_death, a_fatal_signal_logs_runs_the_hooks_and_exits_127)
{
    EXPECT_EXIT(
        {
            sys_add_signal_hook(report_fatal, nullptr);
            raise(SIGQUIT);
        },
        ::testing::ExitedWithCode(127), "hook 3, log \"SYSTEM: Fatal signal 3\"");
}

// The stderr pattern "^$" requires empty output, so after_second must never run: the second fatal
// signal ends the process with 127 while the first signal's hooks are still running.
TEST_F(signals_death, a_second_fatal_signal_during_the_first_ends_the_process_at_once)
{
    EXPECT_EXIT(
        {
            sys_reset();
            sys_add_signal_hook(second_fatal, nullptr);
            sys_add_signal_hook(after_second, nullptr);
            sys_deliver_signal(SIGSEGV);
        },
        ::testing::ExitedWithCode(127), "^$");
}

} // namespace
