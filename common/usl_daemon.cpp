#include "usl_daemon.h"

#include <signal.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

volatile sig_atomic_t hangup = 0;

void on_sighup(int) { hangup = 1; }

std::uint64_t pack(int fd, std::uint32_t serial)
{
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

int usl_fd::add_fd(int fd, fd_callback callback, void *context1, void *context2)
{
    if (fd < 0 || !callback || fds_.count(fd))
        return -1;
    const std::uint32_t serial = next_serial_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = pack(fd, serial);
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0)
        return -1;
    fds_[fd] = {callback, context1, context2, serial};
    return 0;
}

int usl_fd::remove_fd(int fd)
{
    if (!fds_.erase(fd))
        return -1;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); // may already be closed: harmless
    return 0;
}

void usl_fd::clear_fd()
{
    for (const auto &entry : fds_)
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry.first, nullptr);
    fds_.clear();
}

// ---- timers ----

unsigned int usl_timer::add(int first, int period, timer_callback cb, timer_callback1 cb1, void *c1, void *c2)
{
    if (!cb && !cb1)
        return 0;
    const unsigned int id = next_id_++;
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
    const int until_due = due <= 0 ? 0 : static_cast<int>(due > 60000 ? 60000 : due);
    return (max_wait_ms < 0 || until_due < max_wait_ms) ? until_due : max_wait_ms;
}

void usl_daemon::run_due_timers()
{
    // Only timers that existed when the round began: one created now waits for the next.
    const unsigned int first_new = next_id_;
    const std::int64_t now = now_ms();
    std::vector<unsigned int> due;
    for (auto it = schedule_.begin(); it != schedule_.end() && it->first <= now; ++it)
        if (it->second < first_new)
            due.push_back(it->second);
    for (unsigned int id : due) {
        auto it = timers_.find(id);
        if (it == timers_.end())
            continue; // deleted by an earlier callback of this round
        const timer t = it->second;
        delete_timer(id);
        if (t.period_ms > 0) {
            std::int64_t next = t.expiry_ms + t.period_ms;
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
    sigprocmask(SIG_BLOCK, &hup, &during_wait);
    sigdelset(&during_wait, SIGHUP);

    struct sigaction sa {};
    sa.sa_handler = on_sighup;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);

    epoll_event events[64];
    int n = 0;
    if (!hangup) {
        n = epoll_pwait(epoll_fd_, events, 64, wait_ms(max_wait_ms), &during_wait);
        if (n < 0)
            n = 0; // EINTR: SIGHUP or another signal
    }
    for (int i = 0; i < n && !hangup; ++i) {
        const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
        const auto serial = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
        auto it = fds_.find(fd);
        if (it == fds_.end() || it->second.serial != serial)
            continue; // removed (or replaced) earlier in this round
        const registration r = it->second;
        r.callback(fd, r.context1, r.context2);
    }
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
    while (run_once(-1)) {
    }
}
