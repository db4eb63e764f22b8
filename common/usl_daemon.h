// The event loop of busvard and quarn: descriptors and whole-second timers.
//
// One process-wide object, usl_daemon::instance(), is both the descriptor registry
// (usl_fd) and the timer registry (usl_timer). eventloop() dispatches readable
// descriptors (also at end of file), writable descriptors that asked for it and due
// timers, one callback at a time, until the process gets SIGHUP. Callbacks may add and
// remove descriptors, watches and timers, their own included; a descriptor or watch
// removed during a round is not called again in that round, one added during a round is
// called in a later round at the earliest, and so is a timer created during a round.
//
// A write watch is for work that waits on the descriptor: a connect in progress, a tail
// that did not fit. It is level-triggered like reading: its callback runs in every round
// while the descriptor is writable (or has failed or hung up), so the owner removes it
// as soon as nothing waits any more.
//
// Mechanism: epoll, so a round costs what is ready, not what is registered, and
// epoll_pwait opens the SIGHUP window atomically with the wait (no lost wake-up).
// Timers run on the monotonic clock, ordered by expiry, then creation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>

class usl_fd {
public:
    typedef void (*fd_callback)(int fd, void *context1, void *context2);

    // Reading: the callback runs whenever the descriptor is readable (also at end of file).
    int add_fd(int fd, fd_callback callback, void *context1, void *context2); // 0, or -1
    int remove_fd(int fd);   // both watches; 0, or -1 if unknown. Never closes fd.
    void clear_fd();         // every descriptor

    // Writing: the callback runs whenever the descriptor is writable, has an error or hung
    // up. One of each kind per descriptor; a second add of the same kind fails.
    int add_write_fd(int fd, fd_callback callback, void *context1, void *context2); // 0, or -1
    int remove_write_fd(int fd); // the write watch only; 0, or -1 if there is none

protected:
    usl_fd();
    ~usl_fd();
    struct watch {
        fd_callback callback = nullptr; // null: not watched
        void *context1 = nullptr, *context2 = nullptr;
        std::uint64_t since = 0;        // the round in which it was set
    };
    struct registration {
        watch read, write;
        std::uint32_t serial;           // tells a descriptor number used again apart
    };
    int add(int fd, watch registration::*kind, fd_callback callback, void *context1, void *context2);
    int apply(int fd, registration &r, bool known); // epoll follows r; 0, or -1
    void dispatch(int fd, std::uint32_t serial, std::uint32_t events);

    int epoll_fd_;
    std::uint32_t next_serial_ = 1;
    std::uint64_t round_ = 0;
    std::unordered_map<int, registration> fds_;
};

class usl_timer {
public:
    typedef void (*timer_callback)(void *context1, void *context2);
    typedef void (*timer_callback1)(void *context);

    // First expiry after `first` seconds, then every `period` seconds (0: once).
    unsigned int create_timer(int first, int period, timer_callback callback, void *context1, void *context2);
    unsigned int create_timer(int first, int period, timer_callback1 callback, void *context);
    void delete_timer(unsigned int id);
    void clear_timer();

protected:
    struct timer {
        std::int64_t expiry_ms, period_ms;
        timer_callback callback;
        timer_callback1 callback1;
        void *context1, *context2;
    };
    unsigned int add(int first, int period, timer_callback cb, timer_callback1 cb1, void *c1, void *c2);
    virtual std::int64_t now_ms() const = 0;
    virtual ~usl_timer() = default;

    unsigned int next_id_ = 1;
    std::map<unsigned int, timer> timers_;                 // by id
    std::multimap<std::int64_t, unsigned int> schedule_;   // expiry -> id, insertion-ordered
};

class usl_daemon : public usl_fd, public usl_timer {
public:
    static usl_daemon &instance();

    void eventloop(); // returns on SIGHUP

    // One round: wait at most `max_wait_ms` (-1: until something is due), then serve
    // the ready descriptors and the due timers. False once SIGHUP has been received
    // (the flag is then cleared). eventloop() is this in a loop; tests drive it directly.
    bool run_once(int max_wait_ms);

    // Replace the monotonic clock (milliseconds); an empty function restores it.
    void set_clock(std::function<std::int64_t()> clock);

private:
    usl_daemon();
    std::int64_t now_ms() const override;
    int wait_ms(int max_wait_ms) const;
    void run_due_timers();

    std::function<std::int64_t()> clock_;
};
