#include "syslog_capture.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <syslog.h>

std::vector<log_line> &captured_log()
{
    static std::vector<log_line> lines;
    return lines;
}

int count_logs(const std::string &part)
{
    int n = 0;
    for (const auto &l : captured_log())
        n += l.text.find(part) != std::string::npos;
    return n;
}

int count_warnings()
{
    int n = 0;
    for (const auto &l : captured_log())
        n += l.priority <= LOG_WARNING;
    return n;
}

bool logged(int priority, const std::string &text)
{
    for (const auto &l : captured_log())
        if (l.priority == priority && l.text == text)
            return true;
    return false;
}

extern "C" {

void vsyslog(int priority, const char *format, va_list ap)
{
    const int saved = errno; // "%m" is the caller's errno, and the caller keeps it
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, ap);
    captured_log().push_back({LOG_PRI(priority), buf, priority});
    errno = saved;
}

void syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

void openlog(const char *, int, int) {}
void closelog() {}
}
