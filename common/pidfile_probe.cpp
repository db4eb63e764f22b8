/*
 * Gives the pid of another running instance named by a PID file, or 0.
 */
#include "pidfile_probe.h"

#include "strton.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

pid_t pidfile_live_pid(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        return 0;
    std::string text;
    // With '\0' as the delimiter, the whole file up to any NUL is read, and strton stops at the
    // first non-digit.
    std::getline(in, text, '\0');
    const pid_t pid = strton<pid_t>(text, std::dec);
    if (pid <= 0 || pid == getpid())
        return 0;
    return kill(pid, 0) == 0 ? pid : 0;
}
