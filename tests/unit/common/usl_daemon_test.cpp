// The class daemons' event loop, driven round by round on a clock the test owns.
#include "usl_daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST_F(loop, InstanceIsOneObject) { EXPECT_EQ(&usl_daemon::instance(), &d); }

TEST_F(loop, PeriodicAndSingleTimersOverDrivenInterval)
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

TEST_F(loop, TimersFireInExpiryThenCreationOrder)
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

TEST_F(loop, DeleteAndClearStopTimers)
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

TEST_F(loop, CallbackDeletesItselfAndCreatesTimers)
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

TEST_F(loop, DescriptorCallbacksAndRemovalDuringRound)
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

TEST_F(loop, EndOfFileIsReadable)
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

TEST_F(loop, SighupEndsTheLoop)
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

} // namespace
