/*
 * Claims the single-instance PID file: when pidfile_live_pid() finds no other instance, this
 * process writes its own pid and records ownership, so that release() removes the file once.
 */
#include "pidfile.h"

#include "pidfile_probe.h"

#include <unistd.h>

#include <cstdio>

pid_t pidfile::claim()
{
    if (const pid_t other = pidfile_live_pid(path_))
        return other;
    bool written = false;
    if (FILE *f = std::fopen(path_.c_str(), "w")) {
        written = std::fprintf(f, style_.newline ? "%d\n" : "%d", static_cast<int>(getpid())) > 0;
        // A failing fclose(), where buffered output is flushed, also makes the write count as
        // failed.
        written = std::fclose(f) == 0 && written;
    }
    owned_ = written || style_.own_unwritten;
    return 0;
}

void pidfile::release()
{
    if (owned_) {
        unlink(path_.c_str());
        owned_ = false;
    }
}
