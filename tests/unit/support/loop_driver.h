// Drives sentrad's system loop from a unit test: ticks by hand (no interval timer),
// signals through the same code the handlers run, loop passes until nothing is ready.
#pragma once

#include "runtime/loop.h"
#include "syslog_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

// The loop from nothing, with its ticks left to loop_tick().
void loop_setup();
// Loop passes until nothing is ready; the number of callbacks served. A loop that never
// goes idle is a test failure.
int loop_drain();
// n ticks of 250 ms, each processed to the end.
void loop_tick(int n = 1);
// Loop passes (each waiting at most `pass_ms`) until pred() holds; false when `limit`
// passed first. For what real processes and sockets do in their own time.
bool loop_run_until(const std::function<bool()> &pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10), int pass_ms = 50);

// The fixture of the loop's own tests and of the code that runs children.
class loop_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop_setup();
        captured_log().clear();
    }
    void TearDown() override
    {
        sys_cleanup_children();
        sys_reset();
    }

    static int drain() { return loop_drain(); }
    static void tick(int n = 1) { loop_tick(n); }
    template <class Pred> static bool run_until(Pred pred) { return loop_run_until(pred); }
};
