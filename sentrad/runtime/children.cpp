// Watched child processes: reaped from the loop after SIGCHLD, each end reported to the
// callback its starter registered.
#include "runtime/loop.h"
#include "runtime/loop_internal.h"

#include <cerrno>
#include <csignal>
#include <list>
#include <new>
#include <sys/wait.h>
#include <syslog.h>

namespace {

struct watched_child {
    pid_t pid;
    sys_child_callback callback;
    void *data;
};
std::list<watched_child> children;

// The same pids in a fixed table, for the fatal-signal path: it must stop the children
// without walking heap memory that the crash may have corrupted.
constexpr unsigned pid_slots = 256;
volatile pid_t watched_pids[pid_slots];

void note_pid(pid_t pid)
{
    for (volatile pid_t &slot : watched_pids)
        if (slot <= 0) {
            slot = pid;
            return;
        }
}

void forget_pid(pid_t pid)
{
    for (volatile pid_t &slot : watched_pids)
        if (slot == pid)
            slot = 0;
}

void forget_all_pids()
{
    for (volatile pid_t &slot : watched_pids)
        slot = 0;
}

} // namespace

int sys_watch_child(pid_t pid, sys_child_callback callback, void *data)
{
    try {
        children.push_back({pid, callback, data});
    } catch (const std::bad_alloc &) {
        syslog(LOG_WARNING, "SYSTEM: losing track of pid %d", (int)pid);
        return SYS_ERR_NOMEM;
    }
    note_pid(pid);
    return 0;
}

// While no child is watched, waitpid is not called at all: unwatched children (fire and
// forget) are collected by a later reap. In the daemon the SMS/AT worker is always
// watched, so that later reap comes.
int sys_reap(int blocking)
{
    if (children.empty())
        return 0;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, blocking ? 0 : WNOHANG);
        if (pid > 0) {
            forget_pid(pid);
            int sig = 0, code = 0;
            if (WIFSIGNALED(status))
                sig = WTERMSIG(status);
            else if (WIFEXITED(status))
                code = WEXITSTATUS(status);
            for (auto it = children.begin(); it != children.end(); ++it) {
                if (it->pid == pid) {
                    watched_child c = *it;
                    children.erase(it);
                    if (c.callback)
                        c.callback(c.data, pid, sig, code);
                    break;
                }
            }
            continue;
        }
        if (pid == 0)
            return 0;
        if (errno == ECHILD)
            return -1;
        if (errno == EINTR)
            return 0;
        syslog(LOG_ERR, "SYSTEM: Error waiting for child process: %m");
        return 0;
    }
}

int sys_cleanup_children(void)
{
    for (const watched_child &c : children)
        if (c.pid > 0)
            kill(c.pid, SIGTERM);
    int rc = sys_reap(1);
    children.clear();
    forget_all_pids();
    return rc;
}

namespace sysloop {

void reset_children()
{
    children.clear();
    forget_all_pids();
}

// As sys_cleanup_children, from the fatal-signal handler: kill(), waitpid() and the
// fixed table only. Like sys_reap(), it waits for nothing when no child is watched.
void stop_children_from_handler()
{
    bool any = false;
    for (const volatile pid_t &slot : watched_pids) {
        const pid_t pid = slot;
        if (pid > 0) {
            kill(pid, SIGTERM);
            any = true;
        }
    }
    int status;
    while (any && (waitpid(-1, &status, 0) > 0 || errno == EINTR)) {
    }
    forget_all_pids();
}

} // namespace sysloop
