// Starting child processes: scripts, actions, SMS commands, pppd and friends.
//
// With use_shell the command runs as `/bin/sh -c command` (the device's scripts and the
// configured commands are shell text by design); without, it is split at blanks and
// tabs (no quoting) and the first word is looked up on the PATH. The child's standard
// output goes to a pipe whose read end the owner gets as output_fd (single and multi
// runners); standard error is left alone. A child that cannot exec exits 1. Exit
// reports always come from the loop (sys_reap), never from a signal handler.
//
// The runner itself reads that pipe from the loop while the child runs, so that a child
// printing more than a pipe holds never blocks (and so never ends): it keeps the first
// CHILD_OUTPUT_MAX bytes in a memory file, which is what output_fd reads (from its
// start, at end of file once it is read), and discards the rest with one log line.
#pragma once

#include "runtime/loop.h"

#include <sys/types.h>

#include <cstddef>

// Bytes of a child's standard output kept for its owner.
constexpr std::size_t CHILD_OUTPUT_MAX = 64 * 1024;

struct child_owner;
// (exit status, owner, 0); may read the child's output from owner->output_fd.
typedef void (*child_exit_callback)(int status, child_owner *owner, int unused);
// (exit status, owner, output descriptor or -1 when no pipe could be made).
typedef void (*child_completion)(int status, child_owner *owner, int output_fd);

// Embedded as the first member of every record that starts children, so a callback can
// get back to its record. At most one single-instance child per owner.
struct child_owner {
    bool running = false;
    pid_t pid = 0;
    int output_fd = -1; // the child's standard output as kept so far, -1 when none
    child_exit_callback exit_callback = nullptr;
};

// 0 started (or command null), -10 fork failed, -11 a child of this owner still runs.
int exec_single(child_owner *owner, const char *command, int use_shell);
// Any number at once; completion gets each child's status and output; during the call
// the owner's output_fd shows that output too. Null command: nothing. 0, -10, -12.
int gpio_exec_multi(child_owner *owner, const char *command, int use_shell, child_completion completion);
// Fire and forget: no pipe, reaped silently. Null command: nothing. 0, -10.
int exec_detached(const char *command, int use_shell);
