// quarn's syslog front: every message goes through qlog(), so that the unit tests can
// watch exactly what the client would have told the system log.
#pragma once

#include <functional>
#include <string>

// Formats like printf (glibc's %m included) and hands the text to syslog at `priority`.
void qlog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Test seam: with a sink set, messages go to it instead of syslog; an empty function restores syslog.
void qlog_set_sink(std::function<void(int priority, const std::string &text)> sink);
