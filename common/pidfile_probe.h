// The single-instance check shared by busvard and quarn: does a PID file name another
// running instance?
//
// pidfile_live_pid() reads the decimal number at the start of the file (leading blanks
// skipped). It returns that number only when it is positive, is not this process's own
// pid (which can only be a leftover of an earlier life, common in a fresh PID namespace)
// and a signal-0 probe of it succeeds. A process we may not signal (EPERM) belongs to
// someone else and is no instance of ours; a missing file, no number or a process that is
// gone give 0 as well, and the caller may overwrite the file.
#pragma once

#include <string>
#include <sys/types.h>

pid_t pidfile_live_pid(const std::string &path);
