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

} // namespace

int sys_watch_child(pid_t pid, sys_child_callback callback, void *data)
{
    try {
        children.push_back({pid, callback, data});
    } catch (const std::bad_alloc &) {
        syslog(LOG_WARNING, "SYSTEM: losing track of pid %d", (int)pid);
        return SYS_ERR_NOMEM;
    }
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
    return rc;
}

namespace sysloop {

void reset_children()
{
    children.clear();
}

} // namespace sysloop
