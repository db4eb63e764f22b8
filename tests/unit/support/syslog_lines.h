// A stand-in for the C library's syslog(3) in the test and fuzz programs: its syslog(),
// vsyslog(), openlog() and closelog() take the place of the C library's, so nothing reaches
// the host's log. Each call formats its line ("%m" is the caller's errno, and the caller
// keeps it) and hands it to take_log_line(), which the program linking this defines.
#pragma once

// The line as formatted (at most 4095 bytes, a trailing "\n" kept) and the priority argument
// as passed, facility bits included.
void take_log_line(int priority, const char *line);
