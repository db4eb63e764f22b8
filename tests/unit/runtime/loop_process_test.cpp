// Children, fork and daemonizing in the system loop.
#include "loop_driver.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

struct ended {
    void *data;
    pid_t pid;
    int sig, status;
    // Defaulted comparison checks all four fields, so a whole expected vector can be compared at
    // once.
    bool operator==(const ended &) const = default;
};
// on_end is a plain function, so its calls collect here; children::SetUp empties it before each
// test.
std::vector<ended> ends;

void on_end(void *data, pid_t pid, int sig, int status) { ends.push_back({data, pid, sig, status}); }

// A child that exits at once with exit_status, or waits to be killed; SIGTERM kills it
// (the loop's own handler, inherited through fork, would only take note).
pid_t spawn(int exit_status, bool wait_for_kill = false)
{
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // SIGTERM stays blocked across fork: one arriving before the child resets it to SIG_DFL stays
    // pending, and the mask restore on the next lines then delivers it with the default action,
    // killing the child.
    sigprocmask(SIG_BLOCK, &term, &old);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        // pause() returns after each caught signal, hence the endless loop; only a fatal signal
        // ends this child.
        if (wait_for_kill)
            for (;;)
                pause();
        _exit(exit_status);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

class children : public loop_test {
protected:
    void SetUp() override
    {
        loop_test::SetUp();
        ends.clear();
    }
};

TEST_F(children, exit_status_and_signal_are_decoded)
{
    // Only the address of tag is used, as the data the callbacks must hand back.
    int tag;
    pid_t three = spawn(3);
    pid_t killed = spawn(0, true);
    ASSERT_EQ(sys_watch_child(three, on_end, &tag), 0);
    ASSERT_EQ(sys_watch_child(killed, on_end, &tag), 0);
    // A killed child reports sig 9 and status 0; the child that exits reports sig 0 and status 3.
    kill(killed, SIGKILL);
    ASSERT_TRUE(run_until([] { return ends.size() == 2; }));
    std::vector<ended> expected{{&tag, three, 0, 3}, {&tag, killed, 9, 0}};
    // Which child is reaped first is not fixed, so the expected order follows the order observed.
    if (ends[0].pid != three)
        std::swap(expected[0], expected[1]);
    EXPECT_EQ(ends, expected);
}

TEST_F(children, unwatched_children_wait_for_a_reap_while_some_child_is_watched)
{
    pid_t loose = spawn(0);
    // Nobody is watched: the reap does not call waitpid at all.
    usleep(0);
    EXPECT_EQ(sys_reap(0), 0);
    int status;
    ASSERT_EQ(waitpid(loose, &status, 0), loose) << "still a zombie of ours";

    loose = spawn(0);
    pid_t watched = spawn(0, true);
    ASSERT_EQ(sys_watch_child(watched, on_end, nullptr), 0);
    // kill with signal 0 still succeeds on a zombie; it fails only once the zombie has been
    // reaped, here with no callback.
    ASSERT_TRUE(run_until([&] { return kill(loose, 0) < 0; })) << "reaped silently";
    EXPECT_TRUE(ends.empty());
    kill(watched, SIGKILL);
    ASSERT_TRUE(run_until([] { return !ends.empty(); }));
}

TEST_F(children, cleanup_terminates_and_reaps_every_watched_child)
{
    pid_t a = spawn(0, true), b = spawn(0, true);
    sys_watch_child(a, on_end, nullptr);
    sys_watch_child(b, on_end, nullptr);
    // Callbacks run inside the cleanup itself: both ends are recorded before it returns, with
    // SIGTERM as the signal.
    sys_cleanup_children();
    ASSERT_EQ(ends.size(), 2u);
    for (const ended &e : ends)
        EXPECT_EQ(e.sig, SIGTERM);
    errno = 0;
    // ECHILD from a non-blocking wait on any child means none is left, zombies included.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "no child left";
}

// Before the daemon re-executes itself from its SIGSEGV handler: the same end for the
// children, without the registry (heap) or callbacks, and no interval timer left to
// outlive the exec.
TEST_F(children, cleanup_from_a_fatal_handler_stops_children_and_the_tick)
{
    struct forget_registry {
        ~forget_registry() { sys_reset(); } // its pids are gone: never signal them again
    } guard;
    pid_t a = spawn(0, true), b = spawn(0, true), loose = spawn(0);
    // This one is reaped through the loop first, so at cleanup only a and b are watched and loose
    // is unwatched.
    pid_t reaped = spawn(4);
    sys_watch_child(reaped, on_end, nullptr);
    ASSERT_TRUE(run_until([] { return ends.size() == 1; }));
    ends.clear();
    sys_watch_child(a, on_end, nullptr);
    sys_watch_child(b, on_end, nullptr);
    // Interval 250 ms, first expiry in an hour, so it cannot fire during the test; afterwards both
    // the value and the interval must read zero.
    itimerval tick{{0, 250000}, {3600, 0}}; // armed, far from firing
    ASSERT_EQ(setitimer(ITIMER_REAL, &tick, nullptr), 0);

    sys_cleanup_from_handler();

    EXPECT_TRUE(ends.empty()) << "no callbacks from a signal handler";
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "every child reaped, the unwatched one " << loose << " too";
    itimerval now{};
    ASSERT_EQ(getitimer(ITIMER_REAL, &now), 0);
    EXPECT_EQ(now.it_value.tv_sec, 0);
    EXPECT_EQ(now.it_value.tv_usec, 0);
    EXPECT_EQ(now.it_interval.tv_usec, 0);
}

TEST_F(children, fork_returns_once_the_child_runs)
{
    pid_t pid = sys_fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(7);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(children, daemonize_leaves_the_session_the_directory_and_the_terminal)
{
    // The descendant reports through this pipe, since its own assertions would not reach the
    // test's result.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        close(report[0]);
        sys_daemonize();
        struct stat null_dev, s[3];
        stat("/dev/null", &null_dev);
        bool quiet = true;
        for (int fd = 0; fd < 3; ++fd)
            quiet = quiet && fstat(fd, &s[fd]) == 0 && s[fd].st_rdev == null_dev.st_rdev;
        char cwd[64] = "";
        if (!getcwd(cwd, sizeof cwd))
            cwd[0] = 0;
        char line[160];
        // Fields: session id, whether the parent is still the first child, the /dev/null check,
        // the working directory.
        int n = snprintf(line, sizeof line, "%d %d %d %s", (int)getsid(0), (int)getppid() == (int)first,
                         quiet, cwd);
        if (write(report[1], line, n) < 0)
            _exit(2);
        _exit(0);
    }
    close(report[1]);
    int status;
    // Only the first child is waited for; the read below blocks until the descendant writes its
    // report.
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first parent leaves at once";
    char line[160] = "";
    ASSERT_GT(read(report[0], line, sizeof line - 1), 0);
    close(report[0]);
    int sid, child_of_first, quiet;
    char cwd[64];
    // %63s fits the 64-byte cwd buffer.
    ASSERT_EQ(sscanf(line, "%d %d %d %63s", &sid, &child_of_first, &quiet, cwd), 4) << line;
    EXPECT_NE(sid, getsid(0)) << "a session of its own";
    EXPECT_EQ(child_of_first, 0) << "a grandchild, not the first child";
    EXPECT_EQ(quiet, 1) << "standard streams on /dev/null";
    EXPECT_STREQ(cwd, "/");
}

void count(void *data, int) { ++*static_cast<int *>(data); }
void never(int, void *) { ADD_FAILURE() << "inherited registration served"; }
void never_timer(void *) { ADD_FAILURE() << "inherited timer fired"; }

TEST_F(children, reset_drops_everything_a_forked_loop_inherited)
{
    int hooks = 0, fds[2];
    ASSERT_EQ(pipe(fds), 0);
    sys_add_signal_hook(count, &hooks);
    sys_add_fd(fds[0], never, nullptr);
    sys_timer_create(0, 1, never_timer, nullptr);
    // Each kind of registration is made once, so reset must drop all of them; any callback that
    // survives fails the test.
    sys_on_terminate = [] { ADD_FAILURE() << "inherited terminate hook"; };

    sys_reset();
    // As in loop_test::SetUp, descriptors and manual timers are set up again before the loop is
    // driven.
    sys_init_fds();
    ASSERT_EQ(sys_init_timers_manual(), 0);
    // A readable pipe, a signal and three ticks give every old registration its chance to run.
    EXPECT_EQ(write(fds[1], "x", 1), 1);
    sys_deliver_signal(SIGUSR1);
    tick(3);
    EXPECT_EQ(hooks, 0);
    EXPECT_EQ(sys_timer_find(never_timer, nullptr), nullptr);
    sys_deliver_signal(SIGTERM);
    // SIGTERM still ends the step with SYS_STEP_TERMINATE, without the dropped terminate hook.
    EXPECT_EQ(sys_loop_step(0), SYS_STEP_TERMINATE);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
