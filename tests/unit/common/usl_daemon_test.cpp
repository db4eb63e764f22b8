// The class daemons' event loop, driven round by round on a clock the test owns.
#include "usl_daemon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class loop : public testing::Test {
protected:
    void SetUp() override
    {
        d.clear_fd();
        d.clear_timer();
        d.set_clock([this] { return now; });
    }
    void TearDown() override
    {
        d.clear_fd();
        d.clear_timer();
        d.set_clock({});
        for (int fd : pipes_)
            close(fd);
    }
    // Advance the clock second by second, one round per step.
    void run_for(int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            now += 1000;
            d.run_once(0);
        }
    }
    // A connected stream pair; both ends are closed at the end of the test.
    void make_pair(int &a, int &b)
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        pipes_.push_back(a = sv[0]);
        pipes_.push_back(b = sv[1]);
    }
    int make_pipe(int &write_end)
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        pipes_.push_back(p[0]);
        pipes_.push_back(p[1]);
        write_end = p[1];
        return p[0];
    }

    usl_daemon &d = usl_daemon::instance();
    std::int64_t now = 1000000;
    std::vector<int> pipes_;
};

TEST_F(loop, instance_is_one_object) { EXPECT_EQ(&usl_daemon::instance(), &d); }

TEST_F(loop, periodic_and_single_timers_over_driven_interval)
{
    int one = 0, three = 0, once = 0;
    auto count = [](void *c) { ++*static_cast<int *>(c); };
    d.create_timer(1, 1, +count, &one);
    d.create_timer(3, 3, +count, &three);
    d.create_timer(2, 0, +count, &once);
    run_for(12);
    EXPECT_EQ(one, 12);
    EXPECT_EQ(three, 4);
    EXPECT_EQ(once, 1);
}

TEST_F(loop, timers_fire_in_expiry_then_creation_order)
{
    std::vector<int> order;
    struct ctx {
        std::vector<int> *order;
        int id;
    } a{&order, 1}, b{&order, 2}, c{&order, 3};
    auto note = [](void *p, void *) {
        auto *x = static_cast<ctx *>(p);
        x->order->push_back(x->id);
    };
    d.create_timer(2, 0, +note, &a, nullptr);
    d.create_timer(1, 0, +note, &b, nullptr);
    d.create_timer(2, 0, +note, &c, nullptr);
    run_for(2);
    EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));
}

TEST_F(loop, delete_and_clear_stop_timers)
{
    int n = 0;
    auto count = [](void *c) { ++*static_cast<int *>(c); };
    const unsigned id = d.create_timer(1, 1, +count, &n);
    run_for(2);
    d.delete_timer(id);
    d.delete_timer(id); // twice is harmless
    d.delete_timer(9999);
    run_for(3);
    EXPECT_EQ(n, 2);
    d.create_timer(1, 1, +count, &n);
    d.clear_timer();
    run_for(3);
    EXPECT_EQ(n, 2);
}

struct self_deleting {
    unsigned id = 0;
    int calls = 0;
};

TEST_F(loop, callback_deletes_itself_and_creates_timers)
{
    self_deleting s;
    s.id = d.create_timer(
        1, 1,
        [](void *p, void *) {
            auto *x = static_cast<self_deleting *>(p);
            ++x->calls;
            usl_daemon::instance().delete_timer(x->id);
        },
        &s, nullptr);
    run_for(4);
    EXPECT_EQ(s.calls, 1);

    // A zero-delay timer created by a callback fires in the next round, not this one.
    int later = 0;
    d.create_timer(
        1, 0,
        [](void *p) {
            usl_daemon::instance().create_timer(0, 0, [](void *q) { ++*static_cast<int *>(q); }, p);
        },
        &later);
    now += 1000;
    d.run_once(0);
    EXPECT_EQ(later, 0);
    d.run_once(0);
    EXPECT_EQ(later, 1);
}

struct fd_ctx {
    int ra = -1, rb = -1;
    bool remove_other = false;
    std::vector<int> seen;
};

void on_read(int fd, void *, void *p)
{
    auto *c = static_cast<fd_ctx *>(p);
    char buf[16];
    (void)!read(fd, buf, sizeof buf);
    c->seen.push_back(fd);
    if (c->remove_other) // whichever the kernel reports first removes the other
        usl_daemon::instance().remove_fd(fd == c->ra ? c->rb : c->ra);
}

TEST_F(loop, descriptor_callbacks_and_removal_during_round)
{
    int wa, wb;
    fd_ctx ctx;
    ctx.ra = make_pipe(wa);
    ctx.rb = make_pipe(wb);
    ASSERT_EQ(d.add_fd(ctx.ra, on_read, nullptr, &ctx), 0);
    ASSERT_EQ(d.add_fd(ctx.rb, on_read, nullptr, &ctx), 0);
    EXPECT_EQ(d.add_fd(ctx.ra, on_read, nullptr, &ctx), -1); // already registered
    EXPECT_EQ(d.add_fd(-1, on_read, nullptr, &ctx), -1);

    (void)!write(wa, "x", 1);
    d.run_once(0);
    EXPECT_EQ(ctx.seen, (std::vector<int>{ctx.ra}));

    ctx.seen.clear();
    (void)!write(wa, "x", 1);
    (void)!write(wb, "x", 1);
    d.run_once(0); // both ready, both served
    EXPECT_EQ(ctx.seen.size(), 2u);

    // Both ready again; the first served removes the other, which must not be called.
    ctx.seen.clear();
    ctx.remove_other = true;
    (void)!write(wa, "x", 1);
    (void)!write(wb, "x", 1);
    d.run_once(0);
    EXPECT_EQ(ctx.seen.size(), 1u);
}

TEST_F(loop, end_of_file_is_readable)
{
    int w;
    const int r = make_pipe(w);
    int calls = 0;
    ASSERT_EQ(d.add_fd(r, [](int, void *, void *p) { ++*static_cast<int *>(p); }, nullptr, &calls), 0);
    close(w);
    pipes_.erase(std::find(pipes_.begin(), pipes_.end(), w));
    d.run_once(0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(d.remove_fd(r), 0);
    EXPECT_EQ(d.remove_fd(r), -1);
    d.run_once(0);
    EXPECT_EQ(calls, 1);
}

TEST_F(loop, sighup_ends_the_loop)
{
    // A timer raises SIGHUP, as the adapter probe does; eventloop() returns, and the loop
    // can be entered again afterwards.
    d.set_clock({});
    d.create_timer(0, 0, [](void *) { raise(SIGHUP); }, nullptr);
    d.eventloop();
    int n = 0;
    d.create_timer(0, 0, [](void *p) { ++*static_cast<int *>(p); raise(SIGHUP); }, &n);
    d.eventloop();
    EXPECT_EQ(n, 1);
}

// Counts the callbacks of one watch; may remove another watch when called.
struct counter {
    int calls = 0;
    int remove_write_of = -1;
    static void hit(int, void *, void *p)
    {
        auto *c = static_cast<counter *>(p);
        ++c->calls;
        if (c->remove_write_of >= 0)
            usl_daemon::instance().remove_write_fd(c->remove_write_of);
    }
};

TEST_F(loop, a_write_watch_runs_while_the_descriptor_is_writable)
{
    int a, b;
    make_pair(a, b);
    counter w;
    ASSERT_EQ(d.add_write_fd(a, counter::hit, nullptr, &w), 0);
    EXPECT_EQ(d.add_write_fd(a, counter::hit, nullptr, &w), -1) << "one write watch per descriptor";
    EXPECT_EQ(d.add_write_fd(-1, counter::hit, nullptr, &w), -1);
    d.run_once(0);
    d.run_once(0);
    EXPECT_EQ(w.calls, 2) << "level-triggered, like reading";

    // Full: nothing to call until the peer reads.
    while (send(a, "F", 1, MSG_DONTWAIT) == 1) {
    }
    d.run_once(0);
    EXPECT_EQ(w.calls, 2);
    char buf[4096];
    while (read(b, buf, sizeof buf) > 0) {
    }
    d.run_once(100);
    EXPECT_EQ(w.calls, 3);

    EXPECT_EQ(d.remove_write_fd(a), 0);
    EXPECT_EQ(d.remove_write_fd(a), -1);
    d.run_once(0);
    EXPECT_EQ(w.calls, 3);
}

TEST_F(loop, read_and_write_watches_of_one_descriptor_are_independent)
{
    int a, b;
    make_pair(a, b);
    counter r, w;
    ASSERT_EQ(d.add_fd(a, [](int fd, void *, void *p) {
        char buf[16];
        (void)!read(fd, buf, sizeof buf);
        counter::hit(fd, nullptr, p);
    }, nullptr, &r), 0);
    ASSERT_EQ(d.add_write_fd(a, counter::hit, nullptr, &w), 0);
    EXPECT_EQ(d.add_fd(a, counter::hit, nullptr, &r), -1) << "one read watch per descriptor";

    d.run_once(0); // nothing to read, room to write
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(w.calls, 1);
    (void)!write(b, "x", 1);
    d.run_once(0);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(w.calls, 2);

    // Without its write watch the descriptor is still read ...
    ASSERT_EQ(d.remove_write_fd(a), 0);
    (void)!write(b, "x", 1);
    d.run_once(0);
    EXPECT_EQ(r.calls, 2);
    EXPECT_EQ(w.calls, 2);
    // ... and a write watch alone is watched after the read watch is gone.
    ASSERT_EQ(d.add_write_fd(a, counter::hit, nullptr, &w), 0);
    ASSERT_EQ(d.remove_fd(a), 0);
    EXPECT_EQ(d.remove_write_fd(a), -1) << "remove_fd forgets both";
    ASSERT_EQ(d.add_write_fd(a, counter::hit, nullptr, &w), 0);
    (void)!write(b, "x", 1);
    d.run_once(0);
    EXPECT_EQ(r.calls, 2);
    EXPECT_EQ(w.calls, 3);
    d.clear_fd();
    d.run_once(0);
    EXPECT_EQ(w.calls, 3);
}

TEST_F(loop, watches_changed_during_a_round_take_effect_at_once)
{
    int a, b, c, e;
    make_pair(a, b);
    make_pair(c, e);
    // Readable and writable at once: the read callback removes the write watch of its own
    // descriptor, which must then not be called in the same round.
    counter r, w;
    r.remove_write_of = a;
    ASSERT_EQ(d.add_fd(a, counter::hit, nullptr, &r), 0);
    ASSERT_EQ(d.add_write_fd(a, counter::hit, nullptr, &w), 0);
    (void)!write(b, "x", 1);
    d.run_once(0);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(w.calls, 0);

    // A write watch set again by a callback waits for the next round, even though its
    // descriptor was reported writable in this one.
    struct renew {
        int fd;
        counter *fresh;
    } again{c, &w};
    counter old_watch;
    ASSERT_EQ(d.add_write_fd(c, counter::hit, nullptr, &old_watch), 0);
    ASSERT_EQ(d.add_fd(c, [](int fd, void *, void *p) {
        char buf[16];
        (void)!read(fd, buf, sizeof buf);
        auto *x = static_cast<renew *>(p);
        usl_daemon::instance().remove_write_fd(x->fd);
        usl_daemon::instance().add_write_fd(x->fd, counter::hit, nullptr, x->fresh);
    }, nullptr, &again), 0);
    d.remove_fd(a);
    (void)!write(e, "x", 1);
    d.run_once(0);
    EXPECT_EQ(old_watch.calls + w.calls, 0) << "the kernel's report predates the new watch";
    d.run_once(0);
    EXPECT_EQ(old_watch.calls, 0);
    EXPECT_EQ(w.calls, 1);
}

TEST_F(loop, a_connect_in_progress_ends_in_the_write_watch)
{
    // A loopback port with nobody behind it: the connect fails, and the failure is what
    // the write watch is called for.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(probe, reinterpret_cast<sockaddr *>(&addr), &len);
    close(probe);

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    pipes_.push_back(fd);
    const int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    const int started = rc == 0 ? 0 : errno;
    ASSERT_TRUE(started == 0 || started == EINPROGRESS || started == ECONNREFUSED) << started;
    struct outcome {
        int calls = 0, error = 0;
    } got;
    ASSERT_EQ(d.add_write_fd(fd, [](int s, void *, void *p) {
        auto *o = static_cast<outcome *>(p);
        socklen_t l = sizeof o->error;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &o->error, &l);
        ++o->calls;
        usl_daemon::instance().remove_write_fd(s);
    }, nullptr, &got), 0);
    for (int i = 0; i < 50 && got.calls == 0; ++i)
        d.run_once(100);
    EXPECT_EQ(got.calls, 1);
    if (started == EINPROGRESS) {
        EXPECT_EQ(got.error, ECONNREFUSED);
    }
}

} // namespace
