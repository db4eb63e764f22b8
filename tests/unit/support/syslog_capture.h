// Captures what the code under test hands to syslog(3), so a unit test can check its log
// lines and nothing reaches the host's log. Link the test_syslog_capture library into the
// test program: its syslog() takes the place of the C library's.
#pragma once

#include <string>
#include <vector>

struct log_line {
    int priority;     // the level (LOG_PRI of what was passed)
    std::string text; // formatted, "%m" expanded, a trailing "\n" kept
    int raw;          // the priority argument as passed, facility bits included
};

std::vector<log_line> &captured_log();
// Lines whose text contains `part`.
int count_logs(const std::string &part);
// Lines at LOG_WARNING or more urgent.
int count_warnings();
// Whether exactly this text was logged at this level.
bool logged(int priority, const std::string &text);
