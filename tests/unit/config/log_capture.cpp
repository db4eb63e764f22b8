/*
 * Replaces syslog() inside the test binary: each call is formatted into text, with %m expanded
 * from errno as it was on entry, and stored with its priority in one process-wide list that
 * count_logs and count_warnings scan.
 */
#include "log_capture.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

std::vector<captured_log> &captured_logs()
{
    static std::vector<captured_log> logs;
    return logs;
}

int count_logs(const std::string &part)
{
    int n = 0;
    for (const auto &l : captured_logs())
        n += l.text.find(part) != std::string::npos;
    return n;
}

int count_warnings()
{
    int n = 0;
    for (const auto &l : captured_logs())
        n += LOG_PRI(l.priority) <= LOG_WARNING;
    return n;
}

extern "C" void syslog(int priority, const char *format, ...)
{
    // errno is saved first so %m shows the caller's value and restored last so logging leaves it
    // unchanged.
    const int saved = errno;
    std::string fmt;
    for (const char *p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 'm') {
            fmt += std::strerror(saved);
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            fmt += "%%";
            ++p;
        } else {
            fmt += *p;
        }
    }
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, fmt.c_str(), args);
    va_end(args);
    captured_logs().push_back({priority, text});
    errno = saved;
}
