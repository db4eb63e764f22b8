// Rotation of file targets by size, every 10 s while a file target is open.
#include "gps/file_target.h"

#include "gps/gps_types.h"
#include "runtime/child.h"
#include "runtime/loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

constexpr unsigned rotation_ticks = 40; // 10 s

// Called with the rotation command and 1 as second argument; gpio_gps_set_compress_runner replaces
// it, and a null runner restores exec_detached.
int (*compress_runner)(const char *, int) = exec_detached;

bool exists(const std::string &path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0;
}

// Path "log", n 3 and suffix ".gz" give "log.03.gz"; numbers from 100 up take three digits.
std::string numbered(const std::string &path, int n, const char *suffix)
{
    char number[8];
    std::snprintf(number, sizeof number, ".%02d", n);
    return path + number + suffix;
}

// A path goes to the shell as it is when it holds only ordinary file-name characters;
// anything else is quoted, so that no file name can add commands of its own.
std::string shell_word(const std::string &text)
{
    bool plain = !text.empty();
    for (unsigned char c : text)
        if (!(std::isalnum(c) || std::string("/._+-,:=@%").find(static_cast<char>(c)) != std::string::npos))
            plain = false;
    if (plain)
        return text;
    // Single quotes with each ' turned into '\'', so a'b becomes 'a'\''b'; an empty path is quoted
    // too, as ''.
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void rotate(gps_target &target)
{
    // Shifts from the highest number down, so that no file is renamed onto one not yet moved:
    // count 3 moves .02 to .03, then .01 to .02, each in plain and .gz form. With a count below 2
    // nothing shifts and .01 is simply replaced.
    for (int n = target.count - 1; n >= 1; --n) {
        for (const char *suffix : {".gz", ""}) {
            const std::string from = numbered(target.path, n, suffix);
            if (exists(from))
                rename(from.c_str(), numbered(target.path, n + 1, suffix).c_str());
        }
    }
    // Closed and marked 0 before the rename, so a failed reopen leaves the record closed rather
    // than pointing at the renamed file.
    close(target.fd);
    target.fd = 0;
    rename(target.path.c_str(), numbered(target.path, 1, "").c_str());
    if (gpio_gps_file_open(&target) < 0)
        target.fd = 0;
    // The compression of .01 runs even when the reopen failed.
    compress_runner(gpio_gps_rotation_command(&target).c_str(), 1);
}

} // namespace

void gpio_gps_set_compress_runner(int (*run)(const char *, int)) { compress_runner = run ? run : exec_detached; }

std::string gpio_gps_rotation_command(const gps_target *target)
{
    const std::string rotated = shell_word(numbered(target->path, 1, ""));
    if (!target->command)
        return "gzip -f " + rotated;
    return *target->command + " " + rotated;
}

void gpio_gps_rotation_arm(gps_service *service)
{
    if (!sys_timer_find(gpio_gps_rotation_tick, service))
        sys_timer_create(rotation_ticks, rotation_ticks, gpio_gps_rotation_tick, service);
}

void gpio_gps_rotation_tick(void *data)
{
    auto *service = static_cast<gps_service *>(data);
    // Once no file target is left open the timer stops; opening a file target arms it again.
    bool open = false;
    for (auto &target : service->targets) {
        if (target.kind() != GPS_TARGET_FILE || target.fd <= 0)
            continue;
        struct stat info{};
        if (fstat(target.fd, &info) == 0 && info.st_size >= target.limit)
            rotate(target);
        open = open || target.fd > 0;
    }
    if (!open)
        sys_timer_cancel(gpio_gps_rotation_tick, service);
}
