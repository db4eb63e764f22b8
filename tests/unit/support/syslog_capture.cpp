#include "syslog_capture.h"
#include "syslog_lines.h"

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

void take_log_line(int priority, const char *line)
{
    // Two values are kept from one argument: LOG_PRI keeps only the level bits, and the raw value
    // keeps the facility bits too. For LOG_DAEMON|LOG_ERR the level is 3.
    captured_log().push_back({LOG_PRI(priority), line, priority});
}
