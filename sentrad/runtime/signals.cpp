// Signal handling of the system loop.
//
// The handlers only set bits in the flags word, count ticks and queue the signal
// number; the hooks registered by the daemon (which allocate timers and close
// descriptors) run later from the loop, before it serves the next descriptor. Only
// fatal signals run the hooks at once: the process ends right after them, and one of
// those hooks (SIGSEGV) re-executes the daemon.
#include "runtime/loop.h"
#include "runtime/loop_internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <new>
#include <syslog.h>
#include <unistd.h>
#include <vector>

void (*on_hangup)(void) = nullptr;
void (*on_terminate)(void) = nullptr;

namespace sysloop {
std::atomic<unsigned> flags{0};
}

namespace {

struct hook {
    sys_signal_hook fn;
    void *data;
};
std::vector<hook> hooks;

// Signals whose hooks are still to run: written by the handlers, read by the loop.
// The loop signals block each other while a handler runs, so there is one writer.
constexpr unsigned queue_size = 64;
std::atomic<int> queue[queue_size];
std::atomic<unsigned> queue_head{0}, queue_tail{0};

volatile sig_atomic_t fatal_in_progress = 0;
bool installed = false;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "signal handlers need lock-free atomics");

void queue_hooks(int sig)
{
    unsigned head = queue_head.load(std::memory_order_relaxed);
    if (head - queue_tail.load(std::memory_order_acquire) >= queue_size)
        return; // the loop is far behind; a burst of equal signals needs one run anyway
    queue[head % queue_size].store(sig, std::memory_order_relaxed);
    queue_head.store(head + 1, std::memory_order_release);
}

[[noreturn]] void fatal(int sig)
{
    if (fatal_in_progress)
        _exit(127);
    fatal_in_progress = 1;
    syslog(LOG_ERR, "SYSTEM: Fatal signal %d", sig);
    for (const hook &h : hooks)
        h.fn(h.data, sig);
    exit(127);
}

void on_signal(int sig)
{
    int saved_errno = errno;
    switch (sig) {
    case SIGHUP:
        sysloop::flags.fetch_or(sysloop::FLAG_HANGUP);
        queue_hooks(sig);
        break;
    case SIGINT:
    case SIGTERM:
        sysloop::flags.fetch_or(sysloop::FLAG_TERMINATE);
        queue_hooks(sig);
        break;
    case SIGCHLD:
        sysloop::flags.fetch_or(sysloop::FLAG_CHILD);
        queue_hooks(sig);
        break;
    case SIGUSR1:
    case SIGUSR2:
        queue_hooks(sig);
        break;
    case SIGALRM:
        sys_tick();
        break;
    default:
        fatal(sig);
    }
    errno = saved_errno;
}

constexpr int loop_signals[] = {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2};
constexpr int handled[] = {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM,
                           SIGSYS, SIGABRT, SIGFPE, SIGILL, SIGQUIT, SIGSEGV, SIGBUS,
                           SIGIO, SIGPROF, SIGTRAP, SIGVTALRM, SIGXCPU, SIGXFSZ};

} // namespace

void sys_init_signals(void)
{
    if (installed)
        return;
    installed = true;
    sysloop::flags = 0;

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = 0; // no SA_RESTART: a signal ends the loop's wait
    sigemptyset(&sa.sa_mask);
    for (int sig : loop_signals)
        sigaddset(&sa.sa_mask, sig);
    for (int sig : handled) {
        if (sigaction(sig, &sa, nullptr) < 0) {
            syslog(LOG_ERR, "SYSTEM: Couldn't establish signal handler (%d): %m", sig);
            exit(1);
        }
    }
}

int sys_add_signal_hook(sys_signal_hook hook_fn, void *data)
{
    try {
        hooks.push_back({hook_fn, data});
    } catch (const std::bad_alloc &) {
        return SYS_ERR_NOMEM;
    }
    return 0;
}

void sys_deliver_signal(int sig)
{
    on_signal(sig);
}

namespace sysloop {

bool hooks_pending()
{
    return queue_tail.load(std::memory_order_relaxed) != queue_head.load(std::memory_order_acquire);
}

void run_pending_hooks()
{
    while (hooks_pending()) {
        unsigned tail = queue_tail.load(std::memory_order_relaxed);
        int sig = queue[tail % queue_size].load(std::memory_order_relaxed);
        queue_tail.store(tail + 1, std::memory_order_release);
        // By index: a hook may add hooks.
        for (size_t i = 0; i < hooks.size(); ++i) {
            hook h = hooks[i];
            h.fn(h.data, sig);
        }
    }
}

void reset_signals()
{
    hooks.clear();
    queue_tail.store(queue_head.load());
    flags = 0;
    fatal_in_progress = 0;
    on_hangup = nullptr;
    on_terminate = nullptr;
}

} // namespace sysloop
