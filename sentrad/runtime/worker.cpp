// Supervision of the long-lived worker child (the SMS/AT worker): it talks to the
// modems for the daemon, so whenever it dies a new one is started 2 s later.
#include "runtime/worker.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

worker_hooks hooks{};
worker_entry last_entry = nullptr; // what a restart runs again
void *last_context = nullptr;

constexpr unsigned restart_delay = 8; // ticks: 2 s

void restart(void *data)
{
    sys_timer_cancel(restart, data);
    syslog(LOG_INFO, "Restarting child process.\n");
    worker_start(static_cast<worker_child *>(data), last_entry, last_context);
    if (hooks.restarted)
        hooks.restarted(last_context);
}

void worker_died(void *data, pid_t, int signal, int)
{
    worker_child *record = static_cast<worker_child *>(data);
    // The child has been reaped: its pid may belong to someone else from now on.
    record->running = false;
    record->pid = 0;
    if (record->output_fd > 0)
        close(record->output_fd);
    record->output_fd = -1;

    if (hooks.terminating && hooks.terminating())
        return;
    syslog(LOG_INFO, "Child process died (%d), restarting soon...\n", signal);
    sys_timer_create(restart_delay, 0, restart, record);
    if (hooks.died)
        hooks.died(last_context);
}

} // namespace

void worker_set_hooks(const worker_hooks &h)
{
    hooks = h;
}

int worker_start(worker_child *record, worker_entry entry, void *context)
{
    if (!entry)
        return 0;
    if (record->running) {
        if (record->pid < 1 || kill(record->pid, 0) == 0 || errno != ESRCH) {
            syslog(LOG_WARNING, "Child already running\n");
            return 0;
        }
        record->running = false;
        record->pid = 0;
        if (record->output_fd > 0)
            close(record->output_fd);
        record->output_fd = -1;
    }
    last_entry = entry;
    last_context = context;

    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0) {
        syslog(LOG_ERR, "Failed to create pipe. Cannot catch output of child\n");
        out[0] = out[1] = -1;
    }
    fflush(nullptr); // the worker writes through stdio: it must not inherit our pending output
    pid_t pid = sys_fork();
    if (pid < 0) {
        syslog(LOG_ERR, "Failed to create child process\n");
        if (out[0] >= 0) {
            close(out[0]);
            close(out[1]);
        }
        return 0;
    }
    if (pid == 0) {
        if (out[0] >= 0) {
            close(out[0]);
            if (out[1] != STDOUT_FILENO) {
                dup2(out[1], STDOUT_FILENO);
                close(out[1]);
            } else {
                fcntl(STDOUT_FILENO, F_SETFD, 0);
            }
        }
        sys_reset(); // the worker runs a loop of its own, from nothing
        entry(context);
        syslog(LOG_ERR, "Child returned, should not happen!\n");
        fflush(nullptr);
        _exit(0); // not exit(): the daemon's exit handlers are not the worker's
    }
    record->running = true;
    record->pid = pid;
    if (out[0] >= 0) {
        close(out[1]);
        record->output_fd = out[0];
    }
    return sys_watch_child(pid, worker_died, record);
}
