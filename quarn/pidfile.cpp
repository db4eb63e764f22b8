#include "pidfile.h"

#include "log.h"

#include <strtools.h>

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

int pidfile::running_pid(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        return 0;
    std::string text;
    std::getline(in, text, '\0');
    const int pid = strton<int>(text, std::dec);
    if (pid <= 0 || pid == getpid()) // our own pid can only be a leftover of an earlier life
        return 0;
    // A process we may not signal still exists.
    if (kill(pid, 0) == 0 || errno == EPERM)
        return pid;
    return 0;
}

bool pidfile::claim()
{
    const int other = running_pid(path_);
    if (other > 0) {
        qlog(LOG_INFO, "QUARN daemon already running with pid %d\n", other);
        return false;
    }
    if (FILE *f = std::fopen(path_.c_str(), "w")) {
        std::fprintf(f, "%d", static_cast<int>(getpid()));
        std::fclose(f);
    }
    owned_ = true;
    return true;
}

void pidfile::release()
{
    if (owned_) {
        unlink(path_.c_str());
        owned_ = false;
    }
}
