// Timers of the system loop, counted in 250 ms ticks.
//
// SIGALRM counts a tick and, unless a byte is already waiting, writes one byte to the
// internal pipe; the pipe's read end is an ordinary loop registration whose callback
// runs the due timers. So timer callbacks run from the loop like every other callback.
//
// The timers are kept sorted by expiry (equal expiries in creation order). A timer is
// due when its expiry is below the tick count: delay d fires on the (d+1)-th tick.
// Deleted timers stay listed until the next tick's walk frees them, so a handle stays
// usable until then (a callback may delete its own timer).
#include "runtime/loop.h"
#include "runtime/loop_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <new>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

struct sys_timer {
    bool active = true;
    bool deleted = false;
    bool parked = false; // taken out of the sorted list while its tick is processed
    unsigned delay = 0;
    unsigned expiry = 0;
    unsigned interval = 0;
    unsigned current_interval = 0;
    sys_timer_callback callback = nullptr;
    void *data = nullptr;
    std::list<sys_timer>::iterator self;
};

namespace {

std::list<sys_timer> sorted;      // every timer except those parked
std::list<sys_timer> parked;      // due in the tick being processed, callback pending
std::vector<sys_timer *> batch;   // the due timers of that tick, in order
unsigned generation = 0;          // bumped when all timers are dropped

std::atomic<unsigned> ticks{0};
std::atomic<bool> tick_pending{false};
std::atomic<int> pipe_write{-1};
int pipe_read = -1;

// Move t to its place by expiry: after every timer with the same expiry.
void place(sys_timer *t)
{
    auto pos = sorted.begin();
    while (pos != sorted.end() && pos->expiry <= t->expiry)
        ++pos;
    sorted.splice(pos, t->parked ? parked : sorted, t->self);
    t->parked = false;
}

void run_timers(int fd, void *)
{
    char byte;
    for (;;) {
        ssize_t n = read(fd, &byte, 1);
        if (n >= 0 || errno != EINTR)
            break;
    }
    tick_pending = false;

    unsigned now = ticks.load();
    batch.clear();
    for (auto it = sorted.begin(); it != sorted.end();) {
        if (it->deleted) {
            it = sorted.erase(it);
            continue;
        }
        if (!(it->expiry < now))
            break;
        auto next = std::next(it);
        if (it->active) {
            if (it->current_interval != 0) {
                it->expiry = now + it->current_interval - 1;
            } else {
                it->expiry = 0xFFFFFFFFu; // one-shot: stays listed, inactive
                it->active = false;
            }
            it->parked = true;
            parked.splice(parked.end(), sorted, it);
            batch.push_back(&*it);
        }
        it = next;
    }

    unsigned gen = generation;
    for (size_t i = 0; i < batch.size(); ++i) {
        sys_timer *t = batch[i];
        if (t->deleted)
            continue; // already back in the sorted list, freed by the next tick
        place(t);
        t->callback(t->data);
        if (gen != generation)
            return; // a callback tore the timers down
    }
    batch.clear();
}

// Stops the interval timer and closes the internal pipe; the timers stay listed.
void stop_ticking()
{
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    int w = pipe_write.exchange(-1);
    if (w >= 0)
        close(w);
    if (pipe_read >= 0) {
        sysloop::forget_fd(pipe_read);
        close(pipe_read);
        pipe_read = -1;
    }
    tick_pending = false;
}

// The tick count starts again from 0: timers already listed keep their distance to
// their expiry (those already due stay due), so their order does not change.
void restart_count()
{
    const unsigned old = ticks.exchange(0);
    for (sys_timer &t : sorted)
        if (t.expiry != 0xFFFFFFFFu)
            t.expiry = t.expiry >= old ? t.expiry - old : 0;
}

// Timers created before the loop is initialised (the start-up configuration read
// schedules the modem bring-up, the WAN start and the odometer) are kept: only
// sys_reset and the tear-down drop timers.
int start(bool interval_timer)
{
    stop_ticking();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        int err = errno;
        fprintf(stderr, "Failed to create internal pipe: %s\n", strerror(err));
        return -err;
    }
    pipe_read = fds[0];
    pipe_write = fds[1];
    restart_count();
    tick_pending = false;
    try {
        batch.reserve(32);
    } catch (const std::bad_alloc &) {
    }
    int rc = sys_add_fd(pipe_read, run_timers, nullptr);
    if (rc < 0) {
        fprintf(stderr, "Failed to watch internal pipe: %s\n", strerror(-rc));
        stop_ticking();
        return rc;
    }
    if (interval_timer) {
        itimerval tv{};
        tv.it_interval.tv_usec = 250000;
        tv.it_value.tv_usec = 250000;
        setitimer(ITIMER_REAL, &tv, nullptr);
    }
    return 0;
}

} // namespace

int sys_init_timers(void)
{
    return start(true);
}

int sys_init_timers_manual(void)
{
    return start(false);
}

void sys_tick(void)
{
    ticks.fetch_add(1);
    if (!tick_pending.exchange(true)) {
        int fd = pipe_write.load();
        if (fd >= 0) {
            int saved_errno = errno;
            if (write(fd, "", 1) < 0) {
            }
            errno = saved_errno;
        }
    }
}

unsigned sys_ticks(void)
{
    return ticks.load();
}

sys_timer *sys_timer_create(unsigned delay, unsigned interval, sys_timer_callback callback, void *data)
{
    try {
        sorted.emplace_back();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    auto it = std::prev(sorted.end());
    sys_timer *t = &*it;
    t->self = it;
    t->delay = delay;
    t->expiry = ticks.load() + delay;
    t->interval = t->current_interval = interval;
    t->callback = callback;
    t->data = data;
    place(t);
    return t;
}

sys_timer *sys_timer_find(sys_timer_callback callback, void *data)
{
    for (auto *list : {&sorted, &parked})
        for (sys_timer &t : *list)
            if (t.callback == callback && t.data == data && !t.deleted)
                return &t;
    return nullptr;
}

void sys_timer_delete(sys_timer *t)
{
    if (!t)
        return;
    t->deleted = true;
    t->active = false;
    t->expiry = ticks.load();
    t->current_interval = 0;
    place(t);
}

void sys_timer_cancel(sys_timer_callback callback, void *data)
{
    sys_timer_delete(sys_timer_find(callback, data));
}

void sys_timer_restart(sys_timer *t)
{
    if (!t || t->deleted)
        return;
    t->active = true;
    t->expiry = ticks.load() + t->delay;
    t->current_interval = t->interval;
    place(t);
}

void sys_timer_set_interval(sys_timer *t, unsigned interval)
{
    if (t)
        t->interval = interval;
}

void sys_cleanup_timers(void)
{
    sysloop::reset_timers();
}

namespace sysloop {

void reset_timers()
{
    stop_ticking();
    sorted.clear();
    parked.clear();
    batch.clear();
    ++generation;
    ticks = 0;
}

} // namespace sysloop
