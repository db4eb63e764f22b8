// The single-instance check of busvard and quarn: only a process this one may signal is
// another running instance.
#include "pidfile_probe.h"
#include "stranger.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// A world-readable file in /tmp, so that a child that gave up root can read it too.
struct pid_file {
    std::string path;
    pid_file()
    {
        char templ[] = "/tmp/pidfile-probe-XXXXXX";
        const int fd = mkstemp(templ);
        close(fd);
        path = templ;
        chmod(path.c_str(), 0644);
    }
    ~pid_file() { std::remove(path.c_str()); }
    const std::string &holding(const std::string &content) const
    {
        std::ofstream(path, std::ios::trunc) << content;
        return path;
    }
};

TEST(pidfile_probe, only_a_live_process_we_may_signal_is_an_instance)
{
    pid_file file;
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    const pid_t live = fork();
    if (live == 0) {
        pause();
        _exit(0);
    }
    struct probe_case {
        std::string content;
        pid_t expected;
    };
    const probe_case cases[] = {
        {std::to_string(live), live},
        {std::to_string(live) + "\n", live},          // busvard writes a line end
        {"  " + std::to_string(live) + " junk", live}, // blanks before, anything after
        {std::to_string(gone), 0},
        {std::to_string(getpid()), 0},                // ours: left over from an earlier life
        {"", 0},
        {"garbage", 0},
        {"0", 0},
        {"-5", 0},
        {"99999999999999999999", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pidfile_live_pid(file.holding(c.content)), c.expected) << c.content;
    EXPECT_EQ(pidfile_live_pid("/nonexistent/x.pid"), 0);
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
}

TEST(pidfile_probe, a_process_we_may_not_signal_is_no_instance)
{
    const int status = stranger::run([](pid_t foreign) {
        pid_file file; // the stranger's own file
        // A live process of someone else: not an instance of ours, the file may be taken.
        if (pidfile_live_pid(file.holding(std::to_string(foreign))) != 0)
            return 1;
        // A live process of the stranger's own still is one.
        const pid_t own = fork();
        if (own == 0) {
            pause();
            _exit(0);
        }
        const bool sees_own = pidfile_live_pid(file.holding(std::to_string(own))) == own;
        kill(own, SIGKILL);
        waitpid(own, nullptr, 0);
        return sees_own ? 0 : 2;
    });
    EXPECT_NE(status, stranger::no_setup) << "could not run as a process without the right to signal";
    EXPECT_EQ(status, 0) << "1: a foreign process counted as an instance; 2: an own one did not";
}

} // namespace
