#include "syslog_capture.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

std::vector<log_line> &captured_log()
{
    static std::vector<log_line> lines;
    return lines;
}

extern "C" {

void vsyslog(int priority, const char *format, va_list ap)
{
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, ap);
    captured_log().push_back({LOG_PRI(priority), buf});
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
