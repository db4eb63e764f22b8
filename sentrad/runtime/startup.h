// Start-up and lifecycle of the daemon: command line, PID file, signals, termination
// and the self-restart after a crash.
#pragma once

#include <string>

struct sentrad_context;

// Saved for the re-execution after a crash.
extern int sentrad_argc;
extern char **sentrad_argv;
extern char **sentrad_envp;
extern std::string sentrad_pid_path; // "" once removed
extern bool sentrad_daemonize;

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

// Loop hooks: SIGHUP forwarder, terminate handler, and the hook for SIGUSR1, SIGUSR2
// and SIGSEGV (data: the context).
void gpio_hangup(void);
void gpio_terminate(void);
void gpio_signal_hook(void *ctx, int signal);

// Creates the periodic I/O and GPTXT timers of a freshly configured context.
void gpio_start_timers(sentrad_context *ctx);

// Start-up power command of the modems ("/usr/bin/gpio N 1"), then bring-up / WAN.
void gpio_modems_power_on(sentrad_context *ctx);

// Re-executes the program with its saved arguments and environment; returns only when
// that fails (logged).
void gpio_self_restart(void);
