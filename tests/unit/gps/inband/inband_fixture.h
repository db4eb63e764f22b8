// A daemon context whose GPS service has a queue (as after a receiver start) and the
// in-band handlers installed; the loop is driven by hand: settle() serves what is ready
// and reaps children, tick() is one 250 ms tick.
#pragma once

#include "gps/gps_types.h"
#include "runtime/context.h"
#include "runtime/loop.h"
#include "syslog_capture.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class inband_test : public ::testing::Test {
protected:
    std::unique_ptr<sentrad_context> ctx = std::make_unique<sentrad_context>();
    gps_service &gps = ctx->gps;
    std::string dir; // private temporary directory

    void SetUp() override;
    void TearDown() override;

    static void settle();
    static void tick(int n = 1);
    // Loop passes until pred() holds (children end on their own time); false after 5 s.
    static bool settle_until(const std::function<bool()> &pred);
    std::vector<std::string> queued() const;
    void clear_queue();
    static int count_log(int priority, const std::string &text);
};
