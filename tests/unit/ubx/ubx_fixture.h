// The UBX engine with a receiver on a socket pair: the test reads the frames the engine
// writes (split and checked by the test's own parser), hands the engine the receiver's
// frames and drives the loop tick by tick. Admin commands run as the admin socket runs
// them and answer on a pipe.
#pragma once

#include "gps/gps_types.h"
#include "runtime/context.h"
#include "runtime/loop.h"
#include "syslog_capture.h"
#include "test_data.h"
#include "ubx/ubx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Bytes from text such as "B5 62 06 04".
std::string hex(const std::string &text);
// Text such as "B5 62 06 04" from bytes.
std::string hex_text(const std::string &bytes);
// A whole frame with its checksum, computed here independently of the engine.
std::string frame(unsigned cls, unsigned id, const std::string &payload);
// The first frame of class/id in a byte stream with a valid checksum ("" if none).
std::string first_frame(const std::string &stream, unsigned cls, unsigned id);

// What kvf_odoset was given, in order.
std::vector<std::pair<uint32_t, uint32_t>> &odometer_calls();

class ubx_test : public ::testing::Test {
protected:
    std::unique_ptr<sentrad_context> ctx = std::make_unique<sentrad_context>();
    gps_service &gps = ctx->gps;
    int receiver = -1; // the receiver's end of the line
    int reply[2] = {-1, -1};
    unsigned now = 0;  // ticks driven so far

    void SetUp() override;
    void TearDown() override;

    // Runs the loop until nothing is left to do, then one tick at a time.
    static void settle();
    void tick(int n = 1);
    // Every frame the engine wrote since the last call (checksum verified).
    std::vector<std::string> sent();
    // Payload of one frame.
    static std::string payload(const std::string &frame) { return frame.substr(6, frame.size() - 8); }
    // The frame as the receiver sends it; the engine's verdict (0: consumed).
    int receive(const std::string &frame);
    // Schedules a command as the dispatcher does (arg null: no argument) and runs the
    // tick that starts it.
    void command(void (*handler)(void *), const char *name, const char *arg);
    // What has been replied so far.
    std::string replies();
    static int count_log(int priority, const std::string &text);
};
