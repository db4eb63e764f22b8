// The lock (PID) file that keeps a second bridge from running on the same adapter.
//
// acquire(): when the file names a live process other than this one, returns that pid
// and leaves the file alone; otherwise (re)writes it with the own pid, arranges for its
// removal at exit and returns 0.
#pragma once

#include <string>
#include <sys/types.h>

namespace canbus {

pid_t acquire_lock(const std::string &path);
void release_lock(); // removes the file if this process wrote it; idempotent

} // namespace canbus
