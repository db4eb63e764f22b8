// Drives the system loop from a test: ticks by hand (no interval timer), signals through
// the same code the handlers run, and loop passes until nothing is ready.
#pragma once

#include "runtime/loop.h"
#include "syslog_capture.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

class loop_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        sys_reset();
        sys_init_signals();
        sys_init_fds();
        ASSERT_EQ(sys_init_timers_manual(), 0);
        captured_log().clear();
    }
    void TearDown() override
    {
        sys_cleanup_children();
        sys_reset();
    }

    // Loop passes until nothing is ready; returns the number of callbacks served.
    static int drain()
    {
        int served = 0;
        for (int i = 0; i < 1000; ++i) {
            int r = sys_loop_step(0);
            if (r == SYS_STEP_TIMEOUT)
                return served;
            served += r == SYS_STEP_SERVED;
        }
        ADD_FAILURE() << "the loop never went idle";
        return served;
    }
    // n ticks of 250 ms, each fully processed.
    static void tick(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            sys_tick();
            drain();
        }
    }
    // Real child processes end when they end: drive the loop until pred() holds.
    template <class Pred> static bool run_until(Pred pred)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            sys_loop_step(50);
        }
        return true;
    }
    static bool logged(int priority, const std::string &text)
    {
        for (const log_line &l : captured_log())
            if (l.priority == priority && l.text == text)
                return true;
        return false;
    }
};
