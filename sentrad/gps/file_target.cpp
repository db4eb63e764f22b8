// Opening file targets: the system-up check, the directory chain and the limits of a
// file on the root partition.
#include "gps/file_target.h"

#include "gps/gps_types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr long root_limit = 0xA00000; // 10 MiB
constexpr int root_count = 1;

// Path whose existence means the system is up; gpio_gps_file_open refuses to open while stat
// reports ENOENT for it, and gpio_gps_set_run_marker replaces it.
std::string run_marker = "/var/run/tessaro.run";

// A directory counts as a mount point when its device differs from that of its "..". If either
// stat fails, the answer is false, so the directory is treated as being on the root partition.
bool differs_from_parent(const char *directory)
{
    struct stat self{}, parent{};
    if (stat(directory, &self) < 0 || stat((std::string(directory) + "/..").c_str(), &parent) < 0)
        return false;
    return self.st_dev != parent.st_dev;
}

// Replaceable through gpio_gps_set_mount_probe; gpio_gps_mkdir calls it once for every directory
// in the chain.
bool (*mount_probe)(const char *) = differs_from_parent;

// "/a/b/c/file" gives "/a", "/a/b", "/a/b/c".
std::vector<std::string> directory_chain(const std::string &path)
{
    std::vector<std::string> chain;
    const auto last = path.rfind('/');
    // A path without a slash, or with only the leading one ("/file"), has no chain. gpio_gps_mkdir
    // then reports no mount point, and the file gets the root-partition limits.
    if (last == std::string::npos || last == 0)
        return chain;
    // The search starts at index 1, so the root "/" itself is never listed. For "/a/b/c/file",
    // last is 6 and the slashes at 2, 4 and 6 give "/a", "/a/b" and "/a/b/c".
    for (auto slash = path.find('/', 1); slash != std::string::npos && slash <= last;
         slash = path.find('/', slash + 1)) {
        if (path[slash - 1] != '/') // "a//b" names "a" once
            chain.push_back(path.substr(0, slash));
    }
    return chain;
}

void limit_on_root_partition(gps_target *target)
{
    // GPS_TARGET_ROOTWARN is set at the end, so each target logs the warnings only on its first
    // open; the limits are applied again on every open.
    const bool quiet = target->flags & GPS_TARGET_ROOTWARN;
    if (!quiet)
        syslog(LOG_WARNING, "*** WARNING: Saving GPS logfile %s on root partition!", target->path.c_str());
    // Only lowers the value: a configured limit below 10 MiB, or a count of 0, is kept.
    if (target->limit > root_limit) {
        target->limit = root_limit;
        if (!quiet)
            syslog(LOG_WARNING, "*** Limiting size of GPS logfile to 10MB!");
    }
    if (target->count > root_count) {
        target->count = root_count;
        if (!quiet)
            syslog(LOG_WARNING, "*** Limiting rotation of GPS logfile to 1");
    }
    target->flags |= GPS_TARGET_ROOTWARN;
}

} // namespace

// Null restores the default marker path.
void gpio_gps_set_run_marker(const char *path) { run_marker = path ? path : "/var/run/tessaro.run"; }
// Null restores the stat-based probe.
void gpio_gps_set_mount_probe(bool (*probe)(const char *)) { mount_probe = probe ? probe : differs_from_parent; }

bool gpio_gps_mkdir(const char *path)
{
    // The try covers std::bad_alloc from building the chain strings; on it the function logs and
    // reports no mount point.
    try {
        bool mounted = false;
        for (const auto &directory : directory_chain(path)) {
            struct stat info{};
            // mkdir runs only when stat says the directory does not exist; its result is ignored,
            // and a failure shows up later when open fails.
            if (stat(directory.c_str(), &info) < 0 && errno == ENOENT)
                mkdir(directory.c_str(), 0755);
            // The probe runs on every directory whether or not it was just created, so any mounted
            // ancestor makes the result true.
            if (mount_probe(directory.c_str()))
                mounted = true;
        }
        return mounted;
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_gps_mkdir");
        return false;
    }
}

int gpio_gps_file_open(gps_target *target)
{
    // An open target is left untouched and counts as success.
    if (target->fd > 0) {
        syslog(LOG_WARNING, "Trying to reopen already open file");
        return 0;
    }
    struct stat info{};
    // Only ENOENT on the marker blocks the open; any other stat error lets it go ahead.
    if (stat(run_marker.c_str(), &info) < 0 && errno == ENOENT) {
        syslog(LOG_INFO, "SYS not up, do not open file_target yet\n");
        return -1;
    }
    const bool mounted = gpio_gps_mkdir(target->path.c_str());
    // O_APPEND places each write at the current end of the file.
    const int fd = open(target->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        syslog(LOG_ERR, "Failed to open file %s: %m\n", target->path.c_str());
        return -1;
    }
    target->fd = fd;
    // The limits are applied only after a successful open, so a failed open leaves limit and count
    // unchanged.
    if (!mounted)
        limit_on_root_partition(target);
    return 0;
}
