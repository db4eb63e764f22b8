/*
 * A single-threaded event loop over epoll descriptors and second-based timers, used through one
 * process-wide instance. Descriptor watches live in fds_ by fd, each tagged with a serial that
 * travels inside the epoll event, so an event for a closed and reused fd number is ignored. Timers
 * live in timers_ by id and in schedule_, ordered by expiry in milliseconds. run_once() waits,
 * dispatches descriptor events, then runs due timers; the round_ and id checks hold anything added
 * during a round until the next one. SIGHUP is only let in during the wait or at the end of a
 * round, and it makes run_once() return false, which ends eventloop().
 */
#include "usl_daemon.h"

#include <signal.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// Written only by the handler; volatile sig_atomic_t is the type a signal handler may write.
volatile sig_atomic_t hangup = 0;

void on_sighup(int) { hangup = 1; }

std::uint64_t pack(int fd, std::uint32_t serial)
{
    // The serial goes in the high 32 bits and the fd in the low 32: fd 7 with serial 3 gives
    // 0x0000000300000007, which run_once() splits back apart.
    return (static_cast<std::uint64_t>(serial) << 32) | static_cast<std::uint32_t>(fd);
}

} // namespace

// ---- descriptors ----

usl_fd::usl_fd() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {}

usl_fd::~usl_fd()
{
    if (epoll_fd_ >= 0)
        close(epoll_fd_);
}

int usl_fd::apply(int fd, registration &r, bool known)
{
    epoll_event ev{};
    // A descriptor with both watches gets EPOLLIN|EPOLLOUT.
    ev.events = (r.read.callback ? EPOLLIN : 0u) | (r.write.callback ? EPOLLOUT : 0u);
    ev.data.u64 = pack(fd, r.serial);
    return epoll_ctl(epoll_fd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
}

int usl_fd::add(int fd, watch registration::*kind, fd_callback callback, void *context1, void *context2)
{
    if (fd < 0 || !callback)
        return -1;
    auto it = fds_.find(fd);
    const bool known = it != fds_.end();
    // A new descriptor gets the next serial; an existing one keeps its serial, so events already
    // reported for it stay valid.
    registration r = known ? it->second : registration{{}, {}, next_serial_};
    if ((r.*kind).callback)
        return -1; // one watch of each kind per descriptor
    // Setting `since` to round_ marks the watch as new in the current round; dispatch skips it
    // until run_once() bumps round_.
    r.*kind = {callback, context1, context2, round_};
    if (apply(fd, r, known) != 0)
        return -1;
    // The serial is used up only once epoll has accepted the descriptor.
    if (!known)
        ++next_serial_;
    fds_[fd] = r;
    return 0;
}

int usl_fd::add_fd(int fd, fd_callback callback, void *context1, void *context2)
{
    return add(fd, &registration::read, callback, context1, context2);
}

int usl_fd::add_write_fd(int fd, fd_callback callback, void *context1, void *context2)
{
    return add(fd, &registration::write, callback, context1, context2);
}

int usl_fd::remove_fd(int fd)
{
    if (!fds_.erase(fd))
        return -1;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); // may already be closed: harmless
    return 0;
}

int usl_fd::remove_write_fd(int fd)
{
    auto it = fds_.find(fd);
    if (it == fds_.end() || !it->second.write.callback)
        return -1;
    // Dropping the only watch removes the descriptor entirely, so epoll stops reporting it.
    if (!it->second.read.callback)
        return remove_fd(fd);
    it->second.write = {};
    apply(fd, it->second, true); // a descriptor closed behind our back: nothing to follow
    return 0;
}

void usl_fd::clear_fd()
{
    for (const auto &entry : fds_)
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry.first, nullptr);
    fds_.clear();
}

void usl_fd::dispatch(int fd, std::uint32_t serial, std::uint32_t events)
{
    // A watch that is gone, or new in this round, is not called for what the kernel
    // reported before: the registration is looked up again before each callback.
    auto current = [&](watch registration::*kind) -> const watch * {
        auto it = fds_.find(fd);
        if (it == fds_.end() || it->second.serial != serial)
            return nullptr;
        const watch &w = it->second.*kind;
        return w.callback && w.since != round_ ? &w : nullptr;
    };
    // Errors and hang-ups wake both watches, so a write watch also learns that the descriptor
    // failed.
    if (events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLERR | EPOLLHUP))
        if (const watch *w = current(&registration::read)) {
            // The watch is copied because the callback may remove or replace its registration,
            // which would leave a reference into fds_ dangling.
            const watch r = *w;
            r.callback(fd, r.context1, r.context2);
        }
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
        if (const watch *w = current(&registration::write)) {
            const watch r = *w;
            r.callback(fd, r.context1, r.context2);
        }
}

// ---- timers ----

unsigned int usl_timer::add(int first, int period, timer_callback cb, timer_callback1 cb1, void *c1, void *c2)
{
    if (!cb && !cb1)
        return 0;
    const unsigned int id = next_id_++;
    // `first` and `period` are in seconds, and a negative value counts as 0. So first = -1 fires
    // at the next due check, and period 0 fires only once.
    const std::int64_t expiry = now_ms() + static_cast<std::int64_t>(first < 0 ? 0 : first) * 1000;
    timers_[id] = {expiry, static_cast<std::int64_t>(period < 0 ? 0 : period) * 1000, cb, cb1, c1, c2};
    schedule_.emplace(expiry, id);
    return id;
}

unsigned int usl_timer::create_timer(int first, int period, timer_callback callback, void *context1, void *context2)
{
    return add(first, period, callback, nullptr, context1, context2);
}

unsigned int usl_timer::create_timer(int first, int period, timer_callback1 callback, void *context)
{
    return add(first, period, nullptr, callback, context, nullptr);
}

void usl_timer::delete_timer(unsigned int id)
{
    auto it = timers_.find(id);
    if (it == timers_.end())
        return;
    // Several timers can share one expiry in schedule_, so the id is searched within that range.
    auto range = schedule_.equal_range(it->second.expiry_ms);
    for (auto s = range.first; s != range.second; ++s)
        if (s->second == id) {
            schedule_.erase(s);
            break;
        }
    timers_.erase(it);
}

void usl_timer::clear_timer()
{
    timers_.clear();
    schedule_.clear();
}

// ---- the loop ----

usl_daemon::usl_daemon() = default;

usl_daemon &usl_daemon::instance()
{
    static usl_daemon daemon;
    return daemon;
}

void usl_daemon::set_clock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

std::int64_t usl_daemon::now_ms() const
{
    if (clock_)
        return clock_();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int usl_daemon::wait_ms(int max_wait_ms) const
{
    if (schedule_.empty())
        return max_wait_ms;
    const std::int64_t due = schedule_.begin()->first - now_ms();
    // A single wait is capped at 60 s, so a distant timer still brings the loop round every
    // minute. A negative max_wait_ms sets no limit of its own: with the next timer 90 s away, max
    // -1 waits 60000 ms and max 100 waits 100 ms.
    const int until_due = due <= 0 ? 0 : static_cast<int>(due > 60000 ? 60000 : due);
    return (max_wait_ms < 0 || until_due < max_wait_ms) ? until_due : max_wait_ms;
}

void usl_daemon::run_due_timers()
{
    // Only timers that existed when the round began: one created now waits for the next.
    const unsigned int first_new = next_id_;
    const std::int64_t now = now_ms();
    std::vector<unsigned int> due;
    // schedule_ is ordered by expiry, so the scan stops at the first timer not yet due.
    for (auto it = schedule_.begin(); it != schedule_.end() && it->first <= now; ++it)
        if (it->second < first_new)
            due.push_back(it->second);
    for (unsigned int id : due) {
        auto it = timers_.find(id);
        if (it == timers_.end())
            continue; // deleted by an earlier callback of this round
        const timer t = it->second;
        // The timer is removed and rescheduled before its callback runs, so a callback that
        // deletes its own id cancels the next period too.
        delete_timer(id);
        if (t.period_ms > 0) {
            std::int64_t next = t.expiry_ms + t.period_ms;
            // With period 5000 ms, expiry 10000 and now 22000, 15000 is already past, so the next
            // run is at 27000 and the missed runs are dropped.
            if (next <= now)
                next = now + t.period_ms; // the loop was stalled: skip, do not burst
            timers_[id] = {next, t.period_ms, t.callback, t.callback1, t.context1, t.context2};
            schedule_.emplace(next, id);
        }
        if (t.callback)
            t.callback(t.context1, t.context2);
        else
            t.callback1(t.context1);
    }
}

bool usl_daemon::run_once(int max_wait_ms)
{
    sigset_t hup, during_wait;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    // SIGHUP stays blocked for the whole round. during_wait is the caller's mask minus SIGHUP, so
    // the signal can only arrive inside epoll_pwait or sigsuspend below, never in the middle of a
    // callback.
    sigprocmask(SIG_BLOCK, &hup, &during_wait);
    sigdelset(&during_wait, SIGHUP);

    struct sigaction sa {};
    sa.sa_handler = on_sighup;
    sigemptyset(&sa.sa_mask);
    // The handler is installed every round, so it is in place whatever handler was set before.
    sigaction(SIGHUP, &sa, nullptr);

    ++round_; // what is added from here on waits for the next round
    epoll_event events[64];
    int n = 0;
    if (!hangup) {
        // epoll_pwait applies during_wait atomically for the wait only, so a SIGHUP that arrives
        // just before the wait is not lost.
        n = epoll_pwait(epoll_fd_, events, 64, wait_ms(max_wait_ms), &during_wait);
        if (n < 0)
            n = 0; // EINTR: SIGHUP or another signal
    }
    // A hang-up ends dispatch early; the watches are level-triggered, so epoll reports the
    // remaining events again in a later round.
    for (int i = 0; i < n && !hangup; ++i)
        dispatch(static_cast<int>(events[i].data.u64 & 0xffffffffu),
                 static_cast<std::uint32_t>(events[i].data.u64 >> 32), events[i].events);
    if (!hangup)
        run_due_timers();

    // Let a SIGHUP raised by a callback arrive now, then restore the caller's mask.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGHUP))
        sigsuspend(&during_wait);
    sigprocmask(SIG_UNBLOCK, &hup, nullptr);
    if (hangup) {
        hangup = 0;
        return false;
    }
    return true;
}

void usl_daemon::eventloop()
{
    // Each round waits with no limit other than the timers' own.
    while (run_once(-1)) {
    }
}
