#include "lockfile.h"

#include "pidfile_probe.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace canbus {

namespace {

std::string owned_path; // set once this process has written the file

void remove_at_exit() { release_lock(); }

} // namespace

pid_t acquire_lock(const std::string &path)
{
    if (const pid_t other = pidfile_live_pid(path))
        return other;
    std::ofstream out(path, std::ios::trunc);
    if (!out)
        return 0; // no lock possible (e.g. no /var/run): run without one
    out << getpid() << "\n";
    out.close();
    if (owned_path.empty())
        std::atexit(remove_at_exit);
    owned_path = path;
    return 0;
}

void release_lock()
{
    if (owned_path.empty())
        return;
    unlink(owned_path.c_str());
    owned_path.clear();
}

} // namespace canbus
