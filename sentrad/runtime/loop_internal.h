// Shared by the pieces of the system loop (descriptors, timers, children, signals);
// not for the rest of the daemon.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>

namespace sysloop {

// The flags word written by the signal handlers.
enum : unsigned { FLAG_HANGUP = 1u << 0, FLAG_TERMINATE = 1u << 1, FLAG_CHILD = 1u << 2 };
extern std::atomic<unsigned> flags;

bool hooks_pending();      // signals whose hooks have not run yet
void run_pending_hooks();  // from the loop, in arrival order
inline bool work_pending() { return (flags.load() & 7u) != 0 || hooks_pending(); }

bool forget_fd(int fd);    // drop a registration without a message; false if unknown

// The platform's readiness wait (loop_poll.cpp). The loop puts its registrations in
// slots 0..count-1 and waits on them; no call but wait_reserve allocates.
enum wait_result { WAIT_READY, WAIT_TIMEOUT, WAIT_INTERRUPTED, WAIT_STALE, WAIT_FAILED };
bool wait_reserve(std::size_t count); // room for count slots; false when out of memory
void wait_watch(std::size_t slot, int fd);
// Waits until a descriptor of the first count slots is readable or max_wait_ms have
// passed (-1: no limit), with the signal mask `during` in force only while waiting.
// STALE: some slot holds a descriptor that is not open (closed behind the loop's back);
// FAILED: any other error, in `error` (like INTERRUPTED's EINTR).
wait_result wait_readable(std::size_t count, int max_wait_ms, const sigset_t *during, int &error);
bool wait_is_ready(std::size_t slot); // after READY: readable, at end of file or in error
bool fd_is_open(int fd);

// "Mmm dd hh:mm:ss" (15 characters, day padded with a space, no terminator) of a time
// given in seconds since the epoch, already shifted to local time.
void format_log_stamp(char *out, long long local_seconds);
void stop_children_from_handler(); // see sys_cleanup_from_handler

void reset_signals();
void reset_children();
void reset_timers();
void reset_fds();

} // namespace sysloop
