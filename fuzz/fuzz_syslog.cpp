// The system log of every fuzz target: each line is formatted (so that a format that does
// not match its arguments shows) and checked, never sent. A log line is a line-based
// channel: outside text in it must carry no control byte that could end it or forge
// another one; only the line end itself may close it.
#include "fuzz_check.h"

#include <cstdarg>
#include <syslog.h>

extern "C" {

void vsyslog(int, const char *format, va_list ap)
{
    char line[4096];
    std::vsnprintf(line, sizeof line, format, ap);
    std::string_view text(line);
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            std::fprintf(stderr, "log line with control byte 0x%02x: %s\n", c, line);
            FUZZ_CHECK(!"a log line carries a control byte");
        }
    }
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
