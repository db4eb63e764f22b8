// The supervised long-lived child (the SMS/AT worker): started once, restarted 2 s
// (8 ticks) after it dies unless the daemon is terminating.
//
// The child gets a pipe on its standard output and a process with no loop state of its
// own (sys_reset); it runs entry(context), which never returns (if it does, the child
// exits 0). The daemon side learns of a death and a restart through worker_hooks: on
// death it drops the SMS receive socket, after a restart it schedules its re-opening.
#pragma once

#include "runtime/loop.h"

#include <sys/types.h>

// The worker record in the daemon context.
struct worker_child {
    bool running = false;
    pid_t pid = 0;
    int output_fd = -1;
};

typedef void (*worker_entry)(void *context);

struct worker_hooks {
    bool (*terminating)(void);         // true: a death is not followed by a restart
    void (*died)(void *context);       // after the restart is scheduled
    void (*restarted)(void *context);  // after the new worker runs
};
void worker_set_hooks(const worker_hooks &hooks);

// Null entry: nothing. Already running: "Child already running\n", 0. Otherwise the
// result of watching the new child (0, -12), or 0 when the fork fails.
int worker_start(worker_child *record, worker_entry entry, void *context);
