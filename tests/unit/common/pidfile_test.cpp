// The single-instance PID file of busvard and quarn: written with the own pid unless a
// running instance holds it, removed by its owner, in the two daemons' two styles.
#include "pidfile.h"
#include "stranger.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string temp_path(const std::string &name) { return ::testing::TempDir() + "pidfile_" + name; }

std::string content(const std::string &path)
{
    std::string text;
    std::getline(std::ifstream(path), text, '\0');
    return text;
}

struct style_case {
    const char *daemon;
    pidfile::style style;
    std::string written; // what the file holds after a claim
};

std::vector<style_case> styles()
{
    const std::string pid = std::to_string(getpid());
    return {{"quarn", {false, true}, pid}, {"busvard", {true, false}, pid + "\n"}};
}

TEST(pidfile, a_claim_writes_the_own_pid_and_the_owner_removes_it)
{
    for (const auto &s : styles()) {
        const std::string path = temp_path(std::string(s.daemon) + ".pid");
        {
            pidfile p(path, s.style);
            ASSERT_EQ(p.claim(), 0) << s.daemon;
            EXPECT_TRUE(p.owned()) << s.daemon;
            EXPECT_EQ(content(path), s.written) << s.daemon;
        }
        EXPECT_FALSE(std::ifstream(path).good()) << s.daemon;
    }
}

TEST(pidfile, stale_content_is_overwritten)
{
    // A child that has already been reaped gives a pid that is surely gone.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string path = temp_path("stale.pid");
    for (const auto &s : styles()) {
        for (const std::string &stale : {std::string(), std::string("abc"), std::string("0"), std::string("-5"),
                                         std::to_string(gone), std::to_string(getpid())}) {
            std::ofstream(path) << stale;
            pidfile p(path, s.style);
            EXPECT_EQ(p.claim(), 0) << s.daemon << " over \"" << stale << "\"";
            EXPECT_EQ(content(path), s.written) << s.daemon << " over \"" << stale << "\"";
        }
    }
}

TEST(pidfile, a_live_other_instance_keeps_its_file)
{
    const std::string path = temp_path("live.pid");
    const pid_t other = getppid();
    for (const auto &s : styles()) {
        std::ofstream(path) << other << "\n";
        {
            pidfile p(path, s.style);
            EXPECT_EQ(p.claim(), other) << s.daemon;
            EXPECT_FALSE(p.owned()) << s.daemon;
        }
        EXPECT_EQ(content(path), std::to_string(other) + "\n") << s.daemon; // untouched, not removed
    }
    std::remove(path.c_str());
}

TEST(pidfile, a_file_that_cannot_be_written_is_owned_only_in_the_quarn_style)
{
    const std::string path = temp_path("no-such-dir/x.pid");
    for (const auto &s : styles()) {
        pidfile p(path, s.style);
        EXPECT_EQ(p.claim(), 0) << s.daemon; // the daemon runs without it
        EXPECT_EQ(p.owned(), s.style.own_unwritten) << s.daemon;
    }
}

TEST(pidfile, a_process_we_may_not_signal_is_no_running_instance)
{
    // A pid that was reused by another user's process after a crash must not keep the
    // daemon from starting.
    const int status = stranger::run([](pid_t foreign) {
        const std::string path = "/tmp/pidfile_stranger_" + std::to_string(getpid()) + ".pid";
        std::ofstream(path) << foreign;
        int result = 0;
        {
            pidfile p(path);
            if (p.claim() != 0)
                result = 1;
            else if (content(path) != std::to_string(getpid()))
                result = 2;
        }
        std::remove(path.c_str());
        return result;
    });
    EXPECT_NE(status, stranger::no_setup) << "could not run as a process without the right to signal";
    EXPECT_EQ(status, 0) << "1: refused to start; 2: the file does not hold the own pid";
}

} // namespace
