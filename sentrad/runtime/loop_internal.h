// Shared by the pieces of the system loop (descriptors, timers, children, signals);
// not for the rest of the daemon.
#pragma once

#include <atomic>

namespace sysloop {

// The flags word written by the signal handlers.
enum : unsigned { FLAG_HANGUP = 1u << 0, FLAG_TERMINATE = 1u << 1, FLAG_CHILD = 1u << 2 };
extern std::atomic<unsigned> flags;

bool hooks_pending();      // signals whose hooks have not run yet
void run_pending_hooks();  // from the loop, in arrival order
inline bool work_pending() { return (flags.load() & 7u) != 0 || hooks_pending(); }

bool forget_fd(int fd);    // drop a registration without a message; false if unknown

// "Mmm dd hh:mm:ss" (15 characters, day padded with a space, no terminator) of a time
// given in seconds since the epoch, already shifted to local time.
void format_log_stamp(char *out, long long local_seconds);
void stop_children_from_handler(); // see sys_cleanup_from_handler

void reset_signals();
void reset_children();
void reset_timers();
void reset_fds();

} // namespace sysloop
