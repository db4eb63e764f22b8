/*
 * Keeps one client instance per PID file. claim() checks for a live process first, then writes our
 * pid, and release() removes the file only if we claimed it.
 */
#include "pidfile.h"

#include "log.h"

#include <pidfile_probe.h>

#include <syslog.h>
#include <unistd.h>

#include <cstdio>

bool pidfile::claim()
{
    const pid_t other = pidfile_live_pid(path_);
    if (other > 0) {
        qlog(LOG_INFO, "QUARN daemon already running with pid %d\n", static_cast<int>(other));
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
    // A refused claim leaves owned_ false, so this never deletes another instance's file.
    if (owned_) {
        unlink(path_.c_str());
        owned_ = false;
    }
}
