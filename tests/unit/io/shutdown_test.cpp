// The delayed shutdown after the ignition goes off: OFF counts down in loop ticks, CANCEL
// stops the countdown, the script runs before the power-off request.
#include "io_fixture.h"

#include "config/action.h"
#include "runtime/child.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Points the shutdown script at a path in a fresh temporary directory; the file exists only once a
// test calls write_script, so other tests take the no-script path.
class shutdown_test : public io_test {
protected:
    std::string dir, script;

    void SetUp() override
    {
        io_test::SetUp();
        char tmp[] = "/tmp/io_shutdownXXXXXX";
        ASSERT_NE(mkdtemp(tmp), nullptr);
        dir = tmp;
        script = dir + "/shutdown.sh";
        // Only the pointer into script's buffer is stored, so script must not be reassigned while
        // the fixture lives.
        gpio_shutdown_script = script.c_str();
    }
    void TearDown() override
    {
        io_test::TearDown();
        std::system(("rm -rf " + dir).c_str());
    }

    // Writes a #!/bin/sh script with the given body and mode; 0644 leaves it not executable, which
    // one test needs.
    void write_script(const std::string &body, mode_t mode)
    {
        FILE *f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(("#!/bin/sh\n" + body).c_str(), f);
        std::fclose(f);
        ASSERT_EQ(chmod(script.c_str(), mode), 0);
    }

    // CANCEL on level 0 and, on level 1, the given action, OFF after 2 s by default.
    gpio_input &ignition(const char *off = "2,OFF")
    {
        gpio_input &in = ctx->ignition;
        in.context = ctx.get();
        in.action[0] = gpio_read_action("0,CANCEL");
        in.action[1] = gpio_read_action(off);
        in.has_action[0] = in.has_action[1] = true;
        return in;
    }
};

} // namespace

// Two seconds are 8 ticks here, 4 per second, as the 3 s case with 12 ticks also shows; after the
// power-off the timer pointer is null and 20 more ticks send nothing.
TEST_F(shutdown_test, off_counts_down_n_seconds_of_ticks_then_powers_off_without_script)
{
    gpio_input &in = ignition();
    gpio_suicide(&in);
    EXPECT_EQ(count_log("Committing suicide in 2 seconds\n"), 1);
    tick(8);
    EXPECT_EQ(power_offs(), 0);
    tick(1); // a delay of 8 ticks fires on the ninth
    EXPECT_EQ(power_offs(), 1);
    EXPECT_EQ(count_log("No suicide script found.\n"), 1);
    EXPECT_EQ(count_log("Sending SIGUSR2 to init process\n"), 1);
    EXPECT_EQ(in.shutdown_timer, nullptr);
    tick(20);
    EXPECT_EQ(power_offs(), 1);
}

// Level 1 holds a harmless '0,true' and level 0 holds '3,OFF', and the countdown still uses 3 s:
// 12 quiet ticks, then the power-off on tick 13.
TEST_F(shutdown_test, the_delay_comes_from_the_off_action_of_either_level)
{
    gpio_input &in = ignition("0,true");
    in.action[0] = gpio_read_action("3,OFF");
    gpio_suicide(&in);
    EXPECT_EQ(count_log("Committing suicide in 3 seconds\n"), 1);
    tick(12);
    EXPECT_EQ(power_offs(), 0);
    tick(1);
    EXPECT_EQ(power_offs(), 1);
}

// A cancel at tick 5 of 9 removes the timer, so 40 more ticks bring no power-off; a second cancel
// with nothing pending still logs its line.
TEST_F(shutdown_test, cancel_within_the_countdown_stops_it)
{
    gpio_input &in = ignition();
    gpio_suicide(&in);
    tick(5);
    gpio_suicide_cancel(&in);
    EXPECT_EQ(count_log("Suicide postponed\n"), 1);
    EXPECT_EQ(in.shutdown_timer, nullptr);
    tick(40);
    EXPECT_EQ(power_offs(), 0);
    gpio_suicide_cancel(&in); // nothing pending: only the line
    EXPECT_EQ(count_log("Suicide postponed\n"), 2);
}

// The second OFF at tick 4 starts a new 9-tick countdown, due at tick 13, so tick 10 passes
// quietly and the cancel before then stops the only countdown left.
TEST_F(shutdown_test, a_second_off_restarts_the_countdown_and_one_cancel_still_stops_it)
{
    gpio_input &in = ignition();
    gpio_suicide(&in);
    tick(4);
    gpio_suicide(&in);
    tick(6); // the first countdown would have ended here
    EXPECT_EQ(power_offs(), 0);
    gpio_suicide_cancel(&in);
    tick(40);
    EXPECT_EQ(power_offs(), 0);
}

// The script sleeps, then exits with 3: on tick 9 it is started instead of the power-off, the
// record's child runs, and the power-off follows its exit whatever the status, after which the
// exit callback is cleared.
TEST_F(shutdown_test, the_script_runs_first_and_the_power_off_follows_its_exit)
{
    write_script("sleep 0.2\nexit 3\n", 0755);
    gpio_input &in = ignition();
    gpio_suicide(&in);
    tick(9);
    EXPECT_EQ(count_log("Calling suicide script.\n"), 1);
    EXPECT_EQ(power_offs(), 0);
    EXPECT_TRUE(in.owner.running);
    ASSERT_TRUE(run_until([] { return power_offs() == 1; }));
    EXPECT_EQ(count_log("No suicide script found.\n"), 0);
    EXPECT_EQ(in.owner.exit_callback, nullptr);
    // A later action child of the same record ends without another power-off.
    ASSERT_EQ(exec_single(&in.owner, "true", 1), 0);
    ASSERT_TRUE(run_until([&] { return !in.owner.running; }));
    EXPECT_EQ(power_offs(), 1);
}

// Mode 0644 fails the executable check, which logs its own line and then falls back to the
// no-script path with an immediate power-off.
TEST_F(shutdown_test, a_script_that_is_not_executable_is_skipped)
{
    write_script("exit 0\n", 0644);
    gpio_input &in = ignition();
    gpio_suicide(&in);
    tick(9);
    EXPECT_EQ(count_log("Suicide script '" + script + "' is not executable.\n"), 1);
    EXPECT_EQ(count_log("No suicide script found.\n"), 1);
    EXPECT_EQ(power_offs(), 1);
}

// A child of the same record started before the countdown makes the script start fail; the
// power-off then happens at once with no exit callback left, so the sleep's later exit brings no
// second power-off.
TEST_F(shutdown_test, a_refused_script_leaves_no_power_off_waiting_on_another_child)
{
    write_script("exit 0\n", 0755);
    gpio_input &in = ignition();
    ASSERT_EQ(exec_single(&in.owner, "sleep 0.3", 1), 0); // an action of the record still runs
    gpio_suicide(&in);
    tick(9);
    EXPECT_EQ(count_log("Child already running, cannot start '" + script + "'\n"), 1);
    EXPECT_EQ(power_offs(), 1); // at once, as without a script
    EXPECT_EQ(in.owner.exit_callback, nullptr);
    ASSERT_TRUE(run_until([&] { return !in.owner.running; }));
    EXPECT_EQ(power_offs(), 1);
}

// A delay of 4294967295 s must not turn into one that is already due: after 10 ticks the timer is
// still pending, and the cancel removes it before TearDown.
TEST_F(shutdown_test, a_huge_delay_never_comes_due_at_once)
{
    gpio_input &in = ignition("4294967295,OFF");
    gpio_suicide(&in);
    tick(10);
    EXPECT_EQ(power_offs(), 0);
    EXPECT_NE(in.shutdown_timer, nullptr);
    gpio_suicide_cancel(&in);
}
