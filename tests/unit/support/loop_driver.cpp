/*
 * Drives the loop by hand for tests. loop_setup() resets the loop with manual timers. loop_tick()
 * advances one tick and drains every ready callback. loop_run_until() makes bounded-wait passes
 * until a predicate holds or a wall-clock deadline passes.
 */
#include "loop_driver.h"

void loop_setup()
{
    sys_reset();
    sys_init_signals();
    sys_init_fds();
    ASSERT_EQ(sys_init_timers_manual(), 0);
}

int loop_drain()
{
    int served = 0;
    // The loop gets at most 1000 passes, so a loop that keeps finding work fails the test instead
    // of hanging it.
    for (int i = 0; i < 1000; ++i) {
        const int step = sys_loop_step(0);
        if (step == SYS_STEP_TIMEOUT)
            return served;
        // Passes that neither time out nor serve a callback are not counted.
        served += step == SYS_STEP_SERVED;
    }
    ADD_FAILURE() << "the loop never went idle";
    return served;
}

void loop_tick(int n)
{
    for (int i = 0; i < n; ++i) {
        sys_tick();
        loop_drain();
    }
}

bool loop_run_until(const std::function<bool()> &pred, std::chrono::milliseconds limit, int pass_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The predicate is checked before the first pass, so a condition that already holds returns
    // true without running the loop at all.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        sys_loop_step(pass_ms);
    }
    return true;
}
