// Start-up and lifecycle of the daemon: command line, PID file, signals, termination
// and the self-restart after a crash. The subsystems' own set-up and tear-down are in
// their folders; main calls them in order (docs/sentrad-lifecycle.md).
#pragma once

#include <climits>
#include <string>

struct sentrad_context;

// Saved for the re-execution after a crash.
extern int sentrad_argc;
extern char **sentrad_argv;
extern char **sentrad_envp;
extern std::string sentrad_pid_path; // "" once removed
extern bool sentrad_daemonize;
// The PID-file path outside the heap, for the self-restart in the crash handler ("" once
// removed, or when the path does not fit).
extern char sentrad_pid_path_copy[PATH_MAX];

// Steps of main before the context exists: program name and paths, options, PID file,
// daemonizing, syslog, the daemon's PID written. -1: go on; otherwise the exit status.
int gpio_process_setup(int argc, char **argv, char **envp);
// The context published for signal-time code, the hangup and terminate hooks, the loop's
// signals, descriptors and timers. 0, or -errno (the daemon cannot run).
int gpio_runtime_setup(sentrad_context *ctx);
// The runtime's part of termination: the PID file, then every child, timer and
// descriptor registration of the loop.
void gpio_runtime_teardown(void);

// Program name from argv[0] and the default paths. False when out of memory.
bool gpio_startup_init(int argc, char **argv, char **envp);

// Options "c:fhp:". 0: go on; 1: help printed, exit 0; -1: usage printed, exit 1.
int gpio_parse_options(int argc, char **argv);
void gpio_print_usage(void);

// Creates the PID file exclusively, removing a stale one; `attempts` tries.
// Descriptor (> 0); 0 when another instance runs; -1 on failure. Messages go to stderr.
int gpio_pidfile_create(const char *path, int attempts);
// Writes the pid in decimal, no newline; 0 or -1.
int gpio_pidfile_write(int fd, long pid);

// Loop hooks: SIGHUP forwarder, terminate handler (the tear-downs in order), and the hook
// for SIGUSR1, SIGUSR2 and SIGSEGV (data: the context).
void gpio_hangup(void);
void gpio_terminate(void);
void gpio_signal_hook(void *ctx, int signal);

// Re-executes the program with its saved arguments and environment; returns only when
// that fails (logged).
void gpio_self_restart(void);
