// Captures what the code under test sends to syslog: the test binary's own syslog()
// takes the place of the C library's, so nothing reaches the host's log.
#pragma once

#include <string>
#include <vector>

struct captured_log {
    int priority;
    std::string text; // formatted, "%m" expanded, trailing "\n" kept
};

std::vector<captured_log> &captured_logs();
// Lines whose text contains `part`.
int count_logs(const std::string &part);
// Lines at or above LOG_WARNING (priority value 0..4 of the level).
int count_warnings();
