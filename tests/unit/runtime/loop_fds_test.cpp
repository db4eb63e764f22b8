// Descriptors in the system loop: one served per pass, least recently served first.
#include "loop_driver.h"

#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// A pipe whose read end is registered; the callback logs its name and, if asked,
// consumes what is there.
struct line {
    std::string name;
    // Shared log of served names, not owned: every line in a test points at the same vector, so
    // its order is the order in which the loop served the descriptors.
    std::vector<std::string> *served;
    // When false the byte stays in the pipe, so the read end is ready again on every later pass;
    // the starvation test relies on this.
    bool consume = true;
    // -1 marks an end already closed; the destructor skips it, so a test that closes an end itself
    // must set it to -1 to avoid a second close.
    int fds[2] = {-1, -1};
    line(std::string n, std::vector<std::string> *s) : name(std::move(n)), served(s)
    {
        // O_CLOEXEC keeps these ends out of any program a child process executes.
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    }
    ~line()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // One byte makes the read end ready; a consuming callback reads up to 16 bytes, so one poke is
    // used up by one serve.
    void poke() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
};

// The name is recorded before any read, so a line that does not consume is still listed each time
// it is served.
void on_readable(int fd, void *data)
{
    line *l = static_cast<line *>(data);
    l->served->push_back(l->name);
    char buf[16];
    if (l->consume) {
        EXPECT_GT(read(fd, buf, sizeof buf), 0);
    }
}

class descriptors : public loop_test {};

TEST_F(descriptors, ready_ones_are_served_one_per_pass_least_recently_served_first)
{
    std::vector<std::string> served;
    line a("a", &served), b("b", &served), c("c", &served);
    for (line *l : {&a, &b, &c})
        ASSERT_EQ(sys_add_fd(l->fds[0], on_readable, l), 0);

    a.poke(), b.poke(), c.poke();
    // All three are ready and none was served yet, so registration order decides; drain then
    // serves b and c, one per pass.
    EXPECT_EQ(sys_loop_step(0), SYS_STEP_SERVED);
    EXPECT_EQ(served, std::vector<std::string>{"a"}) << "registered earliest goes first";
    drain();
    EXPECT_EQ(served, (std::vector<std::string>{"a", "b", "c"}));

    served.clear();
    // After the first round the last serves run a, b, c; serving b alone moves it behind a and c,
    // so the next round with all three ready runs a, c, b.
    b.poke();
    drain();
    a.poke(), b.poke(), c.poke();
    drain();
    EXPECT_EQ(served, (std::vector<std::string>{"b", "a", "c", "b"})) << "b was served last: it goes last";
}

TEST_F(descriptors, an_unconsumed_descriptor_does_not_starve_the_others)
{
    std::vector<std::string> served;
    line busy("busy", &served), quiet("quiet", &served);
    busy.consume = false;
    ASSERT_EQ(sys_add_fd(busy.fds[0], on_readable, &busy), 0);
    ASSERT_EQ(sys_add_fd(quiet.fds[0], on_readable, &quiet), 0);
    busy.poke();
    // Two passes serve busy twice, since its byte never leaves the pipe.
    sys_loop_step(0);
    sys_loop_step(0);
    // Of the next four passes, quiet takes the first (never served), then busy the other three, as
    // quiet's byte is consumed.
    quiet.poke();
    for (int i = 0; i < 4; ++i)
        sys_loop_step(0);
    // quiet was never served: it goes before busy, which was served just now.
    EXPECT_EQ(served, (std::vector<std::string>{"busy", "busy", "quiet", "busy", "busy", "busy"}));
}

TEST_F(descriptors, a_callback_may_remove_a_registration_found_ready_with_it)
{
    std::vector<std::string> served;
    line a("a", &served), b("b", &served);
    // a's callback removes b while b waits on the ready list.
    struct remove_b {
        static void cb(int fd, void *data)
        {
            auto *pair = static_cast<std::pair<line *, line *> *>(data);
            on_readable(fd, pair->first);
            // b's registration goes away in the same pass that found b ready; the loop must not
            // call on_readable for b afterwards.
            EXPECT_EQ(sys_remove_fd(pair->second->fds[0]), 0);
        }
    };
    std::pair<line *, line *> pair{&a, &b};
    ASSERT_EQ(sys_add_fd(a.fds[0], remove_b::cb, &pair), 0);
    ASSERT_EQ(sys_add_fd(b.fds[0], on_readable, &b), 0);
    a.poke(), b.poke();
    drain();
    EXPECT_EQ(served, std::vector<std::string>{"a"});
}

TEST_F(descriptors, add_twice_and_remove_unknown_are_refused)
{
    std::vector<std::string> served;
    line a("a", &served), other("other", &served);
    ASSERT_EQ(sys_add_fd(a.fds[0], on_readable, &a), 0);
    // A second registration of the same descriptor is refused even with different data.
    EXPECT_EQ(sys_add_fd(a.fds[0], on_readable, &other), SYS_ERR_EXISTS);
    a.poke();
    drain();
    EXPECT_EQ(served, std::vector<std::string>{"a"}) << "the first registration stays in force";

    captured_log().clear();
    // 7 was never registered here; the refusal is logged at LOG_ERR.
    EXPECT_EQ(sys_remove_fd(7), SYS_ERR_NOT_FOUND);
    EXPECT_TRUE(logged(LOG_ERR, "SYSTEM: Remove: fd 7 not found"));
    EXPECT_EQ(sys_remove_fd(a.fds[0]), 0);
    EXPECT_EQ(sys_remove_fd(a.fds[0]), SYS_ERR_NOT_FOUND);
}

// A daemon with many clients holds descriptors far above 1024; they are served by the
// same rules as the low ones.
TEST_F(descriptors, descriptors_above_1024_are_served_by_the_same_rules)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_max, 4200u) << "the test needs descriptor numbers up to 4100";
    const rlimit saved = limit;
    // Raise the soft limit to the hard one so that descriptor 4100 can exist; saved restores it at
    // the end.
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    std::vector<std::string> served;
    line low("low", &served), a("1024", &served), b("2048", &served), c("4100", &served);
    for (auto [l, at] : {std::pair{&a, 1024}, {&b, 2048}, {&c, 4100}}) {
        // F_DUPFD_CLOEXEC returns the lowest free number at or above at; the assertion needs
        // exactly at to be free. The original read end is then closed and replaced.
        const int high = fcntl(l->fds[0], F_DUPFD_CLOEXEC, at);
        ASSERT_EQ(high, at);
        close(l->fds[0]);
        l->fds[0] = high;
    }
    // Registered in the order 4100, low, 1024, 2048, which fixes the first round's order
    // regardless of the numbers.
    for (line *l : {&c, &low, &a, &b})
        ASSERT_EQ(sys_add_fd(l->fds[0], on_readable, l), 0) << l->name;

    for (line *l : {&a, &b, &c, &low})
        l->poke();
    EXPECT_EQ(sys_loop_step(0), SYS_STEP_SERVED);
    EXPECT_EQ(served, std::vector<std::string>{"4100"}) << "registered earliest goes first";
    drain();
    EXPECT_EQ(served, (std::vector<std::string>{"4100", "low", "1024", "2048"}));

    served.clear();
    // Serving 1024 alone puts it last, so with all four ready the round runs 4100, low, 2048,
    // 1024.
    a.poke();
    drain();
    for (line *l : {&a, &b, &c, &low})
        l->poke();
    drain();
    EXPECT_EQ(served, (std::vector<std::string>{"1024", "4100", "low", "2048", "1024"}))
        << "1024 was served last: it goes last";

    // Closed behind the loop's back, a high one is dropped like a low one.
    EXPECT_TRUE(sys_fd_registered(4100));
    close(c.fds[0]);
    c.fds[0] = -1;
    // The pass that meets the closed 4100 serves nothing and drops its registration.
    EXPECT_EQ(sys_loop_step(0), SYS_STEP_IDLE);
    EXPECT_FALSE(sys_fd_registered(4100));
    b.poke();
    served.clear();
    drain();
    EXPECT_EQ(served, std::vector<std::string>{"2048"});
    for (line *l : {&low, &a, &b})
        EXPECT_EQ(sys_remove_fd(l->fds[0]), 0);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST_F(descriptors, a_negative_descriptor_is_refused)
{
    captured_log().clear();
    // The data pointer may be null here: the refusal comes before any callback could use it.
    EXPECT_EQ(sys_add_fd(-1, on_readable, nullptr), SYS_ERR_RANGE);
    EXPECT_TRUE(logged(LOG_ERR, "SYSTEM: Add: fd -1 out of range"));
    EXPECT_FALSE(sys_fd_registered(-1));
}

TEST_F(descriptors, a_descriptor_closed_behind_the_loops_back_is_dropped_after_one_ebadf_round)
{
    std::vector<std::string> served;
    line gone("gone", &served), alive("alive", &served);
    ASSERT_EQ(sys_add_fd(gone.fds[0], on_readable, &gone), 0);
    ASSERT_EQ(sys_add_fd(alive.fds[0], on_readable, &alive), 0);
    // The number is kept after the close so the test can later ask for its removal.
    int stale = gone.fds[0];
    close(stale);
    gone.fds[0] = -1;

    EXPECT_EQ(sys_loop_step(0), SYS_STEP_IDLE) << "the EBADF round serves nothing";
    alive.poke();
    EXPECT_EQ(sys_loop_step(0), SYS_STEP_SERVED);
    EXPECT_EQ(served, std::vector<std::string>{"alive"});
    captured_log().clear();
    // A removal of an unknown descriptor logs an error.
    EXPECT_EQ(sys_remove_fd(stale), SYS_ERR_NOT_FOUND) << "the registration is gone";
    EXPECT_EQ(sys_remove_fd(alive.fds[0]), 0);
}

} // namespace
