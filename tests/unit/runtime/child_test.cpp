// The child runner with real processes: /bin/sh, echo, true, sleep.
#include "loop_driver.h"
#include "runtime/child.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

std::string read_all(int fd)
{
    std::string out;
    char buf[256];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            out.append(buf, n);
        else if (n == 0 || errno != EINTR)
            return out;
    }
}

// Process ids of our children that still exist, zombies included.
std::vector<pid_t> our_children()
{
    std::ifstream in("/proc/self/task/" + std::to_string(getpid()) + "/children");
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;)
        pids.push_back(pid);
    return pids;
}

// A record that starts children, with what its exit callback saw.
struct job : child_owner {
    bool done = false;
    int status = -1;
    std::string output;
    const char *next = nullptr; // started from the exit callback, on the same owner
    job() { exit_callback = finished; }
    static void finished(int status, child_owner *owner, int)
    {
        job *j = static_cast<job *>(owner);
        j->done = true;
        j->status = status;
        j->output += read_all(owner->output_fd);
        if (j->next) {
            const char *next = j->next;
            j->next = nullptr;
            j->done = false;
            EXPECT_EQ(exec_single(owner, next, 1), 0);
        }
    }
};

class child_runner : public loop_test {};

TEST_F(child_runner, exit_status_and_standard_output_reach_the_exit_callback)
{
    struct row {
        const char *command;
        int use_shell;
        int status;
        const char *output;
    } rows[] = {
        {"echo hello", 1, 0, "hello\n"},
        {"echo out; echo err >&2; exit 3", 1, 3, "out\n"}, // standard error is not caught
        {"/bin/echo a\t b  'c d'", 0, 0, "a b 'c d'\n"},     // blanks and tabs split, no quoting
        {"echo found-on-the-path", 0, 0, "found-on-the-path\n"},
        {"/bin/true", 0, 0, ""},
        {"/nonexistent/program arg", 0, 1, ""}, // cannot exec: exit status 1
        {"", 0, 1, ""},
        {"kill -9 $$", 1, 0, ""}, // killed: the status part is 0
    };
    for (const row &r : rows) {
        job j;
        ASSERT_EQ(exec_single(&j, r.command, r.use_shell), 0) << r.command;
        EXPECT_TRUE(j.running);
        EXPECT_GT(j.pid, 0);
        ASSERT_TRUE(run_until([&] { return j.done; })) << r.command;
        EXPECT_EQ(j.status, r.status) << r.command;
        EXPECT_EQ(j.output, r.output) << r.command;
        EXPECT_FALSE(j.running);
        EXPECT_EQ(j.pid, 0);
        EXPECT_EQ(j.output_fd, -1) << "closed after the callback";
    }
}

TEST_F(child_runner, one_child_per_owner_at_a_time)
{
    job j;
    EXPECT_EQ(exec_single(&j, nullptr, 0), 0) << "no command: nothing to do";
    EXPECT_FALSE(j.running);

    ASSERT_EQ(exec_single(&j, "sleep 30", 0), 0);
    pid_t first = j.pid;
    captured_log().clear();
    EXPECT_EQ(exec_single(&j, "/bin/true", 0), SYS_ERR_RUNNING);
    EXPECT_TRUE(logged(LOG_WARNING, "Child already running, cannot start '/bin/true'\n"));
    EXPECT_EQ(j.pid, first);

    kill(first, SIGKILL);
    ASSERT_TRUE(run_until([&] { return j.done; }));
    EXPECT_EQ(exec_single(&j, "echo next", 1), 0) << "after the first ended";
    j.done = false;
    ASSERT_TRUE(run_until([&] { return j.done; }));
    EXPECT_EQ(j.output, "next\n");
}

TEST_F(child_runner, an_owner_whose_child_vanished_unnoticed_can_start_again)
{
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    int stale[2];
    ASSERT_EQ(pipe(stale), 0);

    job j;
    j.running = true;
    j.pid = gone;
    j.output_fd = stale[0];
    ASSERT_EQ(exec_single(&j, "echo fresh", 1), 0);
    EXPECT_NE(j.pid, gone);
    EXPECT_EQ(write(stale[1], "x", 1), -1) << "the stale output descriptor was closed";
    EXPECT_EQ(errno, EPIPE);
    close(stale[1]);
    ASSERT_TRUE(run_until([&] { return j.done; }));
    EXPECT_EQ(j.output, "fresh\n");
}

TEST_F(child_runner, the_exit_callback_may_start_the_owners_next_child)
{
    job j;
    j.next = "echo second";
    ASSERT_EQ(exec_single(&j, "echo first", 1), 0);
    ASSERT_TRUE(run_until([&] { return j.done && !j.next; }));
    EXPECT_EQ(j.output, "first\nsecond\n") << "the second child's output survives the first's clean-up";
    EXPECT_EQ(j.output_fd, -1);
}

// Open descriptors of this process.
int open_fds()
{
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        n += fcntl(fd, F_GETFD) >= 0;
    return n;
}

int discard_lines()
{
    int n = 0;
    for (const log_line &l : captured_log())
        n += l.text.rfind("Output of child ", 0) == 0;
    return n;
}

std::string multi_output;
bool multi_done = false;

void keep_output(int, child_owner *, int fd)
{
    multi_output = read_all(fd);
    multi_done = true;
}

// A child may print far more than a pipe holds: the runner reads it while the child runs,
// so the child ends, and its owner gets the first CHILD_OUTPUT_MAX bytes; the rest is
// discarded with one log line.
TEST_F(child_runner, output_beyond_the_pipe_is_read_while_the_child_runs_and_bounded)
{
    const std::size_t max = CHILD_OUTPUT_MAX;
    struct row {
        std::size_t printed;
        bool multi;
    } rows[] = {{0, false},       {100, false},       {max, false},       {max + 1, false},
                {1 << 20, false}, {(1 << 20) + 7, true}, {max, true}, {300, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.printed) + (r.multi ? " multi" : " single"));
        captured_log().clear();
        const int fds = open_fds();
        // Lines of 16 bytes: "0123456789abcde\n", then what is left of one.
        const std::string command = "yes 0123456789abcde | head -c " + std::to_string(r.printed);
        std::string line = "0123456789abcde\n", expected;
        for (std::size_t i = 0; i < std::min(r.printed, max); ++i)
            expected += line[i % 16];
        std::string got;
        if (r.multi) {
            job owner;
            multi_done = false;
            ASSERT_EQ(gpio_exec_multi(&owner, command.c_str(), 1, keep_output), 0);
            ASSERT_TRUE(run_until([] { return multi_done; }));
            got = multi_output;
        } else {
            job j;
            ASSERT_EQ(exec_single(&j, command.c_str(), 1), 0);
            ASSERT_TRUE(run_until([&] { return j.done; }));
            EXPECT_EQ(j.status, 0);
            got = j.output;
        }
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(discard_lines(), r.printed > max ? 1 : 0);
        if (r.printed > max) {
            EXPECT_TRUE(logged(LOG_WARNING, "Output of child '" + command + "': 65536 bytes kept, the rest is discarded\n"));
        }
        EXPECT_EQ(open_fds(), fds) << "pipe and memory file closed";
    }
}

// The loop keeps reading while the child is still at work: it gets past a write larger
// than a pipe and goes on to its next step. What the owner reads during the run is not
// given again at the exit.
TEST_F(child_runner, a_running_child_is_not_held_by_its_output)
{
    char dir[] = "/tmp/child_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string marker = std::string(dir) + "/past";
    const std::string command = "head -c 200000 /dev/zero; touch " + marker + "; printf end; exec sleep 30";
    job j;
    ASSERT_EQ(exec_single(&j, command.c_str(), 1), 0);
    ASSERT_TRUE(run_until([&] { return access(marker.c_str(), F_OK) == 0; }))
        << "the child never got past its large write";
    ASSERT_TRUE(run_until([&] {
        char c;
        return pread(j.output_fd, &c, 1, CHILD_OUTPUT_MAX - 1) == 1;
    }));
    std::string early = read_all(j.output_fd); // as an owner reading along would
    EXPECT_EQ(early, std::string(CHILD_OUTPUT_MAX, '\0'));
    EXPECT_TRUE(j.running);
    kill(j.pid, SIGKILL);
    ASSERT_TRUE(run_until([&] { return j.done; }));
    EXPECT_EQ(j.output, "") << "the rest only: nothing was kept beyond the bound";
    EXPECT_EQ(discard_lines(), 1);
    unlink(marker.c_str());
    rmdir(dir);
}

// An exit callback that closes the output itself and starts the owner's next child (the
// modem steps do): the runner closes nothing that is not its own, the next child's
// output arrives whole.
TEST_F(child_runner, an_exit_callback_that_closes_the_output_itself)
{
    struct closer : child_owner {
        int runs = 0;
        std::string output;
        static void done(int, child_owner *owner, int)
        {
            closer *c = static_cast<closer *>(owner);
            c->output += read_all(owner->output_fd);
            close(owner->output_fd);
            owner->output_fd = -1;
            if (++c->runs == 1) {
                EXPECT_EQ(exec_single(owner, "echo second", 1), 0);
            }
        }
    };
    const int fds = open_fds();
    closer c;
    c.exit_callback = closer::done;
    ASSERT_EQ(exec_single(&c, "echo first", 1), 0);
    ASSERT_TRUE(run_until([&] { return c.runs == 2; }));
    EXPECT_EQ(c.output, "first\nsecond\n");
    EXPECT_EQ(c.output_fd, -1);
    EXPECT_EQ(open_fds(), fds);
}

std::map<std::string, int> multi_results;
int multi_owner_fd_seen = 0;

void collect(int status, child_owner *owner, int fd)
{
    multi_owner_fd_seen += owner->output_fd == fd;
    multi_results[read_all(fd)] = status;
}

TEST_F(child_runner, several_children_at_once_each_report_status_and_output)
{
    multi_results.clear();
    multi_owner_fd_seen = 0;
    job owner;
    ASSERT_EQ(exec_single(&owner, "sleep 30", 0), 0); // its own single child with output
    int own_fd = owner.output_fd;
    ASSERT_GT(own_fd, 0);

    for (const char *command : {"echo one", "echo two; exit 4", "/bin/echo three"})
        ASSERT_EQ(gpio_exec_multi(&owner, command, command[0] != '/', collect), 0);
    ASSERT_TRUE(run_until([] { return multi_results.size() == 3; }));
    EXPECT_EQ(multi_results, (std::map<std::string, int>{{"one\n", 0}, {"two\n", 4}, {"three\n", 0}}));
    EXPECT_EQ(multi_owner_fd_seen, 3) << "the owner shows the output descriptor during the completion";
    EXPECT_EQ(owner.output_fd, own_fd) << "and gets its own single child's back afterwards";
    EXPECT_TRUE(owner.running);
    kill(owner.pid, SIGKILL);
    ASSERT_TRUE(run_until([&] { return owner.done; }));
}

TEST_F(child_runner, fire_and_forget_children_leave_no_zombies)
{
    job watched;
    ASSERT_EQ(exec_single(&watched, "sleep 30", 0), 0);
    EXPECT_EQ(exec_detached("exit 5", 1), 0);
    EXPECT_EQ(exec_detached("/bin/true", 0), 0);
    EXPECT_EQ(exec_detached("/nonexistent/program", 0), 0);
    ASSERT_TRUE(run_until([&] { return our_children() == std::vector<pid_t>{watched.pid}; }))
        << "the detached children are reaped silently";
    EXPECT_FALSE(watched.done);

    kill(watched.pid, SIGKILL);
    ASSERT_TRUE(run_until([&] { return watched.done; }));
    EXPECT_TRUE(our_children().empty());
}

} // namespace
