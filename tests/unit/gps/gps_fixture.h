// A GPS service with a receiver on a socket pair: the test writes what the receiver
// sends, one write per read the daemon makes, and drives the loop tick by tick. The
// peers of the ingest (UBX engine, outputs, time-sync reader) are recorded by
// gps_peers.cpp; class FIFOs live in a temporary directory.
#pragma once

#include "gps/classes.h"
#include "gps/gps.h"
#include "gps/gps_types.h"
#include "gps/ingest.h"
#include "gps/setup_internal.h"
#include "runtime/loop.h"
#include "syslog_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// What the ingest handed on, in order.
struct gps_peer_record {
    std::vector<std::string> frames;    // to the UBX engine
    std::vector<std::string> delivered; // to the outputs
    std::vector<std::string> timesync;  // read from the time-sync pipe
    int engine_result = 1;              // 0: the engine consumes every frame
};
gps_peer_record &peers();

std::string ubx_frame(unsigned char cls, unsigned char id, const std::string &payload);

class gps_test : public ::testing::Test {
protected:
    gps_service service;
    int receiver = -1; // the receiver's end
    std::string fifo_dir;

    void SetUp() override;
    void TearDown() override;

    // Set-up after a successful receiver open, with this gps_bufsize.
    void start(int bufsize = 0);
    // One write of the receiver, then the loop until idle.
    void send(const std::string &bytes);
    static void drain_loop();
    static void tick(int n);
    std::vector<std::string> queued() const;
};
