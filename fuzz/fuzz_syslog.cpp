// The system log of every fuzz target (syslog_lines.cpp stands in for syslog(3)): each line
// is formatted (so that a format that does not match its arguments shows) and checked, never
// sent. A log line is a line-based channel: outside text in it must carry no control byte
// that could end it or forge another one; only the line end itself may close it.
#include "fuzz_check.h"
#include "tests/unit/support/syslog_lines.h"

#include <cstdio>
#include <string_view>

void take_log_line(int, const char *line)
{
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
