// Running a check as a process that may not signal a given live process (kill gives
// EPERM): a child that gives up root for "nobody" and looks at its root-owned parent, or,
// when the tests do not run as root, a process of another user found in /proc.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace stranger {

constexpr int no_setup = 90; // the child could not become a stranger: a failure, not a skip

inline pid_t foreign_pid_in_proc()
{
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos || name == "1")
            continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Uid:", 0) == 0) {
                if (std::atol(line.c_str() + 4) != static_cast<long>(geteuid()))
                    return static_cast<pid_t>(std::atol(name.c_str()));
                break;
            }
    }
    return 0;
}

// The exit status of `check(foreign)` run in a child that may not signal `foreign`.
inline int run(const std::function<int(pid_t foreign)> &check)
{
    const pid_t child = fork();
    if (child == 0) {
        pid_t foreign = 0;
        if (geteuid() == 0) {
            foreign = getppid();
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                _exit(no_setup);
        } else {
            foreign = foreign_pid_in_proc();
        }
        if (foreign <= 0 || kill(foreign, 0) == 0 || errno != EPERM)
            _exit(no_setup);
        _exit(check(foreign));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace stranger
