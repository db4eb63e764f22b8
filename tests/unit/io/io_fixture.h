// A daemon context with a loop driven by hand (ticks, passes) and the power-off pointed at
// this test process: SIGUSR2 is counted, never sent to a real init process.
#pragma once

#include "io/io.h"
#include "runtime/context.h"
#include "runtime/loop.h"
#include "loop_driver.h"
#include "syslog_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

class io_test : public ::testing::Test {
protected:
    std::unique_ptr<sentrad_context> ctx = std::make_unique<sentrad_context>();

    void SetUp() override;
    void TearDown() override;

    static void drain();
    static void tick(int n = 1);
    template <class Pred> static bool run_until(Pred pred) { return loop_run_until(pred); }
    static int count_log(const std::string &text);
    static int power_offs(); // SIGUSR2 received since SetUp
};
