/*
 * Replaces the C library's syslog functions. Each call is formatted and handed to take_log_line();
 * openlog and closelog do nothing.
 */
#include "syslog_lines.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <syslog.h>

extern "C" {

void vsyslog(int priority, const char *format, va_list ap)
{
    // Formatting and the capture may change errno, so it is restored and the caller sees the value
    // it had before logging.
    const int saved = errno;
    char line[4096];
    // A longer line is cut to 4095 bytes plus the terminator.
    std::vsnprintf(line, sizeof line, format, ap);
    take_log_line(priority, line);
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
