// Debounce of a polled line and the press-duration choice of a button, driven level by
// level and with press and release times set by the test (no real clock, no waiting).
#include "io_fixture.h"
#include "loop_driver.h"

#include "config/action.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace {

std::atomic<int> usr2_count{0};
void on_usr2(int) { ++usr2_count; }

} // namespace

void io_test::SetUp()
{
    loop_setup();
    captured_log().clear();
    struct sigaction sa{};
    sa.sa_handler = on_usr2;
    sigaction(SIGUSR2, &sa, nullptr); // after the loop's own: the test counts it directly
    usr2_count = 0;
    gpio_init_pid = getpid();
    gpio_shutdown_script = "/nonexistent/shutdown.sh";
}

void io_test::TearDown()
{
    sys_cleanup_children();
    sys_reset();
}

void io_test::drain() { loop_drain(); }

void io_test::tick(int n) { loop_tick(n); }

int io_test::count_log(const std::string &text)
{
    int n = 0;
    for (const auto &line : captured_log())
        n += line.text == text;
    return n;
}

int io_test::power_offs() { return usr2_count; }

namespace {

// A line whose changes are visible in the log: OFF on level 1, CANCEL on level 0.
gpio_input &line_with_log_actions(sentrad_context &ctx, int a, int b)
{
    gpio_input &in = ctx.ignition;
    in.context = &ctx;
    in.gpio = 46;
    in.level = 1;
    in.threshold[0] = a;
    in.threshold[1] = b;
    in.action[0] = gpio_read_action("0,CANCEL");
    in.action[1] = gpio_read_action("300,OFF");
    in.has_action[0] = in.has_action[1] = true;
    return in;
}

struct debounce_case {
    const char *name;
    int a, b;             // extra polls before level 0 / level 1 is accepted
    std::vector<int> seen; // levels read, one per poll
    std::vector<int> changes; // accepted levels, in order
};

const debounce_case debounce_cases[] = {
    {"no threshold: every change at once", 0, 0, {0, 1, 0}, {0, 1, 0}},
    {"2,2: two polls of flicker do nothing", 2, 2, {0, 0, 1, 1, 1}, {}},
    {"2,2: three in a row accept once", 2, 2, {0, 0, 0, 0, 0}, {0}},
    {"a same-level poll starts the count again", 1, 1, {0, 1, 0, 0}, {0}},
    {"asymmetric: on fast, off slow", 0, 3, {0, 1, 1, 1, 0, 1, 1, 1, 1}, {0, 1}},
    {"a negative threshold accepts at once", -5, 0, {0}, {0}},
};

} // namespace

TEST_F(io_test, debounce_table)
{
    for (const auto &c : debounce_cases) {
        SCOPED_TRACE(c.name);
        ctx = std::make_unique<sentrad_context>();
        captured_log().clear();
        gpio_input &in = line_with_log_actions(*ctx, c.a, c.b);
        for (int level : c.seen)
            gpio_input_level(&in, static_cast<unsigned char>(level));
        std::vector<int> changes;
        for (const auto &line : captured_log()) {
            if (line.text == "Suicide postponed\n")
                changes.push_back(0);
            else if (line.text == "Committing suicide in 300 seconds\n")
                changes.push_back(1);
        }
        EXPECT_EQ(changes, c.changes);
        if (in.shutdown_timer)
            sys_timer_delete(in.shutdown_timer);
    }
}

TEST_F(io_test, press_time_is_kept_until_the_release_and_both_are_cleared_after)
{
    gpio_input &b = ctx->reset_button;
    b.gpio = 39;
    b.level = 1;
    b.action[1].builtin = gpio_builtin::press_duration;
    b.has_action[1] = true;
    gpio_input_level(&b, 0);
    EXPECT_TRUE(b.press.tv_sec != 0 || b.press.tv_nsec != 0);
    gpio_input_level(&b, 1);
    EXPECT_EQ(count_log("reset button pressed (0 s): No action\n"), 1);
    EXPECT_EQ(b.press.tv_sec, 0);
    EXPECT_EQ(b.release.tv_sec, 0);
    gpio_input_level(&b, 0);
    gpio_input_level(&b, 1); // a second press is measured on its own
    EXPECT_EQ(count_log("reset button pressed (0 s): No action\n"), 2);
}

namespace {

struct press_case {
    long press_s, press_ns, release_s, release_ns;
    const char *log; // the one line logged
    int priority;
};

// Actions at N 5 (REBOOT's command would be taken; here a harmless ":"), N 2 and N 10 as a
// built-in function, which is never taken.
const press_case press_cases[] = {
    {100, 0, 103, 500000000, "reset button pressed (3 s): : two\n", LOG_NOTICE},
    {100, 0, 105, 200000000, "reset button pressed (5 s): : five\n", LOG_NOTICE},
    {100, 0, 101, 0, "reset button pressed (1 s): No action\n", LOG_NOTICE},
    {100, 0, 102, 0, "reset button pressed (2 s): No action\n", LOG_NOTICE},      // N is exceeded, not reached
    {100, 0, 102, 1000, "reset button pressed (2 s): : two\n", LOG_NOTICE},       // 1 us beyond
    {100, 999999999, 102, 0, "reset button pressed (1 s): No action\n", LOG_NOTICE}, // nanoseconds borrow
    {100, 0, 160, 999999000, "reset button pressed (60 s): : five\n", LOG_NOTICE}, // 60.999999 s: the last in range
    {100, 0, 161, 0, "reset gpio: Ignoring out of range press [0..60s]: 61s\n", LOG_WARNING},
    {100, 0, 162, 0, "reset gpio: Ignoring out of range press [0..60s]: 62s\n", LOG_WARNING},
    {100, 0, 99, 0, "reset gpio: Ignoring out of range press [0..60s]: -1s\n", LOG_WARNING},
    {0, 0, 5, 0, "gpio 39 positive edge missed. Ignoring negative edge", LOG_ERR},
};

} // namespace

TEST_F(io_test, press_duration_table)
{
    gpio_input &b = ctx->reset_button;
    b.gpio = 39;
    gpio_list_insert(b.actions, gpio_read_action("5,: five"));
    gpio_list_insert(b.actions, gpio_read_action("2,: two"));
    gpio_list_insert(b.actions, gpio_read_action("10,CANCEL"));
    for (const auto &c : press_cases) {
        SCOPED_TRACE(c.log);
        captured_log().clear();
        b.press = {c.press_s, c.press_ns};
        b.release = {c.release_s, c.release_ns};
        gpio_press_duration(&b);
        ASSERT_EQ(captured_log().size(), 1u);
        EXPECT_EQ(captured_log()[0].text, c.log);
        EXPECT_EQ(captured_log()[0].priority & 7, c.priority);
        ASSERT_TRUE(run_until([&] { return !b.owner.running; }));
    }
    EXPECT_EQ(count_log("Suicide postponed\n"), 0);
}

TEST_F(io_test, a_button_without_actions_logs_no_action_and_starts_nothing)
{
    gpio_input &b = ctx->mode_button;
    b.press = {10, 0};
    b.release = {14, 0};
    gpio_press_duration(&b);
    EXPECT_EQ(count_log("reset button pressed (4 s): No action\n"), 1);
    EXPECT_FALSE(b.owner.running);
}
