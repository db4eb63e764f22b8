// The system loop of sentrad: one per process, single-threaded.
//
// It multiplexes readable descriptors (any number the process can open; one served per
// pass, least recently served first; the platform's wait is in loop_poll.cpp), a 250 ms
// tick from ITIMER_REAL that drives the timers (delays and intervals in ticks; interval
// 0 = one-shot; delay d fires on the (d+1)-th tick), the reaping of child processes and
// the signals. Signal handlers only set flags, count ticks and write at most one byte to
// the loop's internal pipe; signal hooks and the sys_on_hangup/sys_on_terminate slots
// run from the loop before the next descriptor is served (hooks for fatal signals run at
// once: the process ends right after them).
// Results: 0, or -2 not found, -12 out of memory, -17 already registered, -22 range.
#pragma once

#include <sys/types.h>

enum {
    SYS_ERR_NOT_FOUND = -2,
    SYS_ERR_FORK = -10,
    SYS_ERR_RUNNING = -11,
    SYS_ERR_NOMEM = -12,
    SYS_ERR_EXISTS = -17,
    SYS_ERR_RANGE = -22, // negative descriptor
};

struct sys_timer; // handle; freed by the tick after sys_timer_delete

typedef void (*sys_fd_callback)(int fd, void *data);
typedef void (*sys_timer_callback)(void *data);
typedef void (*sys_child_callback)(void *data, pid_t pid, int signal, int status);
typedef void (*sys_signal_hook)(void *data, int signal);

// Called from the loop for SIGHUP and for SIGINT/SIGTERM (the process then exits 1).
extern void (*sys_on_hangup)(void);
extern void (*sys_on_terminate)(void);

// Set-up, in this order: signals, descriptors, timers; then registrations; then sys_run.
// Timers may be created before: sys_init_timers keeps them (the tick count restarts at 0,
// each timer keeps its distance to its expiry); only sys_reset and the tear-down drop them.
void sys_init_signals(void); // idempotent; exits 1 if a handler cannot be installed
int sys_init_fds(void);      // 0
int sys_init_timers(void);   // 0, or -errno when the internal pipe cannot be made
[[noreturn]] void sys_run(void);

// A refused registration (-17 already registered, -12 out of memory, -22 negative) is
// never served: the caller closes what it cannot have read, and logs.
int sys_add_fd(int fd, sys_fd_callback callback, void *data); // 0, -17, -12, -22
int sys_remove_fd(int fd);          // 0, -2 (logged at LOG_ERR); never closes fd
bool sys_fd_registered(int fd);     // for owners of descriptors registered only at times

sys_timer *sys_timer_create(unsigned delay, unsigned interval, sys_timer_callback callback, void *data);
sys_timer *sys_timer_find(sys_timer_callback callback, void *data);
void sys_timer_delete(sys_timer *timer);
void sys_timer_cancel(sys_timer_callback callback, void *data);
void sys_timer_restart(sys_timer *timer);
void sys_timer_set_interval(sys_timer *timer, unsigned ticks); // used at the next restart

int sys_watch_child(pid_t pid, sys_child_callback callback, void *data); // 0, -12
int sys_add_signal_hook(sys_signal_hook hook, void *data);               // 0, -12
int sys_reap(int blocking); // 0, or -1 when no child is left (ECHILD)

pid_t sys_fork(void);       // returns in the parent once the child runs; -1 on failure
void sys_daemonize(void);   // double fork, setsid, chdir /, stdio to /dev/null

// Tear-down, in this order.
int sys_cleanup_children(void); // SIGTERM to every watched child, reap them all
void sys_cleanup_timers(void);
void sys_cleanup_fds(void);

// The fatal-signal path (a crash may have struck inside syslog() or malloc(), whose locks
// are then held for ever): everything below is async-signal-safe and touches no heap.
// The identity is registered by main right after openlog (copied; null unregisters).
// sys_log_from_handler sends "<PRI>Mmm dd hh:mm:ss ident[pid]: a b c" (pieces concatenated)
// straight to /dev/log as syslog() does; with no identity registered it calls syslog().
void sys_set_log_identity(const char *ident, int facility);
void sys_log_from_handler(int priority, const char *a, const char *b = "", const char *c = "");
// Before re-executing: stops the interval timer, sends SIGTERM to every watched child and
// reaps all children (blocking). The registries are left alone: exec discards them.
void sys_cleanup_from_handler(void);

// A forked process that runs a loop of its own (the SMS/AT worker) starts from nothing:
// drop every registration, timer, watched child, hook and the two slots inherited from
// the parent, close the inherited internal pipe and clear the flags.
void sys_reset(void);

// Seam for tests: drive the loop without the interval timer or real signals.
int sys_init_timers_manual(void); // sys_init_timers without starting ITIMER_REAL
void sys_tick(void);              // exactly what SIGALRM does
void sys_deliver_signal(int sig); // exactly what the handler of sig does
unsigned sys_ticks(void);
void sys_set_log_socket(const char *path); // where sys_log_from_handler sends; null: /dev/log
void sys_refuse_next_add(int result);      // the next sys_add_fd fails with result (-12, -17)
enum { SYS_STEP_IDLE, SYS_STEP_SERVED, SYS_STEP_FLAGS, SYS_STEP_TERMINATE, SYS_STEP_TIMEOUT };
// One pass of sys_run: pending hooks, then the flags, else serve one descriptor,
// waiting at most max_wait_ms (-1: for ever). IDLE: the wait ended by a signal or a
// dropped descriptor; TIMEOUT: nothing became ready; TERMINATE: sys_on_terminate has run
// and sys_run would now exit 1.
int sys_loop_step(int max_wait_ms);
