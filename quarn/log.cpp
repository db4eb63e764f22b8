/*
 * Formats a printf-style message into a string and delivers it to the test sink if one is set,
 * otherwise to syslog. A 512-byte stack buffer is tried first; only longer messages format a
 * second time into a heap buffer of the exact size. errno is restored before each format and at
 * the end, so %m and the caller both see the value from entry.
 */
#include "log.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {
std::function<void(int, const std::string &)> &sink()
{
    static std::function<void(int, const std::string &)> s;
    return s;
}
}

void qlog_set_sink(std::function<void(int priority, const std::string &text)> s) { sink() = std::move(s); }

void qlog(int priority, const char *format, ...)
{
    const int saved_errno = errno; // for %m
    va_list ap;
    va_start(ap, format);
    va_list copy;
    // The first vsnprintf consumes ap, so the second pass needs its own copy.
    va_copy(copy, ap);
    char small[512];
    errno = saved_errno;
    const int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    std::string text;
    // A negative n, meaning a formatting error, leaves the text empty, and the empty text is still
    // logged.
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        errno = saved_errno;
        std::vsnprintf(big.data(), big.size(), format, copy);
        text.assign(big.data(), static_cast<size_t>(n));
    }
    va_end(copy);
    if (sink())
        sink()(priority, text);
    else
        syslog(priority, "%s", text.c_str());
    errno = saved_errno;
}
