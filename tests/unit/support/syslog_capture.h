// Captures what the code under test hands to syslog(3), so a unit test can check its log
// lines and nothing reaches the host's log. Link syslog_capture.cpp into the test program:
// its syslog() takes the place of the C library's.
#pragma once

#include <string>
#include <vector>

struct log_line {
    int priority;
    std::string text;
};

std::vector<log_line> &captured_log();
