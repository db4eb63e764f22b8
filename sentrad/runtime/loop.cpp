// The system loop: descriptor registry, dispatch, the main loop, fork and daemonizing.
//
// Registrations live on two lists, "watched" and "ready". One wait (loop_poll.cpp) moves
// the readable ones to the ready list; each pass serves the first ready one and moves it
// back to the front of the watched list. So everything one wait found is served, one per
// pass, least recently served first, and the flags (and the deferred signal hooks) are
// looked at between any two of them. Any descriptor number the process can open fits.
//
// SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGUSR1 and SIGUSR2 are blocked from the moment the
// loop has checked for pending work until the wait opens them atomically: none of them
// can slip in just before the loop goes to sleep and stay unhandled.
#include "runtime/loop.h"
#include "runtime/loop_internal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <new>
#include <syslog.h>
#include <unistd.h>

namespace {

struct registration {
    int fd;
    sys_fd_callback callback;
    void *data;
};
std::list<registration> watched, ready;
int refuse_next_add = 0; // test seam

// Find fd on either list; returns the list holding it, or null.
std::list<registration> *find(int fd, std::list<registration>::iterator &pos)
{
    for (auto *list : {&watched, &ready}) {
        pos = std::find_if(list->begin(), list->end(), [fd](const registration &r) { return r.fd == fd; });
        if (pos != list->end())
            return list;
    }
    return nullptr;
}

// After a wait found a descriptor that is not open: keep the registrations whose
// descriptor still is, drop the others without a message.
void drop_closed()
{
    for (auto *list : {&watched, &ready})
        list->remove_if([](const registration &r) { return !sysloop::fd_is_open(r.fd); });
}

sigset_t wake_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&set, sig);
    return set;
}

// Serve exactly one readable descriptor, or return without serving when a signal
// needs the loop's attention first.
int dispatch(int max_wait_ms)
{
    static const sigset_t wake = wake_signals();
    while (ready.empty()) {
        // Only the watched list is waited on: the ready list is empty here.
        std::size_t count = 0;
        for (const registration &r : watched)
            sysloop::wait_watch(count++, r.fd);
        sigset_t open;
        sigprocmask(SIG_BLOCK, &wake, &open);
        if (sysloop::work_pending()) {
            sigprocmask(SIG_SETMASK, &open, nullptr);
            return SYS_STEP_IDLE;
        }
        int err = 0;
        const sysloop::wait_result result = sysloop::wait_readable(count, max_wait_ms, &open, err);
        sigprocmask(SIG_SETMASK, &open, nullptr);
        switch (result) {
        case sysloop::WAIT_TIMEOUT:
            return SYS_STEP_TIMEOUT; // only with a time limit
        case sysloop::WAIT_INTERRUPTED:
            return SYS_STEP_IDLE;
        case sysloop::WAIT_STALE:
            drop_closed();
            return SYS_STEP_IDLE;
        case sysloop::WAIT_FAILED:
            // Logged under the wait's traditional name.
            syslog(LOG_ERR, "SYSTEM: %s: select", strerror(err));
            continue;
        case sysloop::WAIT_READY:
            break;
        }
        std::size_t slot = 0;
        for (auto it = watched.begin(); it != watched.end(); ++slot) {
            auto next = std::next(it);
            if (sysloop::wait_is_ready(slot))
                ready.splice(ready.begin(), watched, it);
            it = next;
        }
    }
    if (sysloop::work_pending())
        return SYS_STEP_IDLE; // a signal came in: its hooks and flags go first
    auto it = ready.begin();
    watched.splice(watched.begin(), ready, it);
    registration r = *it; // the callback may remove it
    r.callback(r.fd, r.data);
    return SYS_STEP_SERVED;
}

} // namespace

int sys_init_fds(void)
{
    watched.clear();
    ready.clear();
    refuse_next_add = 0;
    return 0;
}

int sys_add_fd(int fd, sys_fd_callback callback, void *data)
{
    if (fd < 0) {
        syslog(LOG_ERR, "SYSTEM: Add: fd %d out of range", fd);
        return SYS_ERR_RANGE;
    }
    if (const int forced = refuse_next_add) {
        refuse_next_add = 0;
        return forced;
    }
    std::list<registration>::iterator pos;
    if (find(fd, pos))
        return SYS_ERR_EXISTS;
    // Room for every registration to be waited on, taken now: the wait never allocates.
    if (!sysloop::wait_reserve(watched.size() + ready.size() + 1))
        return SYS_ERR_NOMEM;
    try {
        watched.push_front({fd, callback, data});
    } catch (const std::bad_alloc &) {
        return SYS_ERR_NOMEM;
    }
    return 0;
}

int sys_remove_fd(int fd)
{
    if (!sysloop::forget_fd(fd)) {
        syslog(LOG_ERR, "SYSTEM: Remove: fd %d not found", fd);
        return SYS_ERR_NOT_FOUND;
    }
    return 0;
}

bool sys_fd_registered(int fd)
{
    std::list<registration>::iterator pos;
    return find(fd, pos) != nullptr;
}

void sys_refuse_next_add(int result)
{
    refuse_next_add = result;
}

void sys_cleanup_fds(void)
{
    sysloop::reset_fds();
}

int sys_loop_step(int max_wait_ms)
{
    sysloop::run_pending_hooks();
    if ((sysloop::flags.load() & 7u) == 0)
        return dispatch(max_wait_ms);

    if (sysloop::flags.fetch_and(~sysloop::FLAG_HANGUP) & sysloop::FLAG_HANGUP)
        if (sys_on_hangup)
            sys_on_hangup();
    if (sysloop::flags.load() & sysloop::FLAG_TERMINATE) {
        if (sys_on_terminate)
            sys_on_terminate();
        return SYS_STEP_TERMINATE; // the bit stays set
    }
    if (sysloop::flags.fetch_and(~sysloop::FLAG_CHILD) & sysloop::FLAG_CHILD)
        sys_reap(0);
    return SYS_STEP_FLAGS;
}

void sys_run(void)
{
    for (;;)
        if (sys_loop_step(-1) == SYS_STEP_TERMINATE)
            exit(1);
}

pid_t sys_fork(void)
{
    int sync[2];
    if (pipe2(sync, O_CLOEXEC) < 0)
        sync[0] = sync[1] = -1;
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        if (sync[0] >= 0) {
            close(sync[0]);
            close(sync[1]);
        }
        errno = err;
        return -1;
    }
    if (pid == 0) {
        if (sync[0] >= 0) {
            close(sync[0]);
            close(sync[1]);
        }
        return 0;
    }
    if (sync[0] >= 0) {
        close(sync[1]);
        char byte;
        // End of file: the child has closed its copy, so it runs.
        while (read(sync[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(sync[0]);
    }
    return pid;
}

void sys_daemonize(void)
{
    pid_t pid = fork();
    if (pid < 0)
        exit(1);
    if (pid > 0)
        _exit(0);
    setsid();
    pid = fork();
    if (pid < 0)
        exit(1);
    if (pid > 0)
        _exit(0);
    if (chdir("/") < 0) {
        perror("chdir");
        exit(1);
    }
    if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) ||
        !freopen("/dev/null", "w", stderr)) {
        perror("freopen");
        exit(1);
    }
}

void sys_reset(void)
{
    sysloop::reset_signals();
    sysloop::reset_children();
    sysloop::reset_timers();
    sysloop::reset_fds();
}

namespace sysloop {

bool forget_fd(int fd)
{
    std::list<registration>::iterator pos;
    std::list<registration> *list = find(fd, pos);
    if (!list)
        return false;
    list->erase(pos);
    return true;
}

void reset_fds()
{
    sys_init_fds();
}

} // namespace sysloop
