// A daemon context with its admin socket in a private directory; the test connects as a
// local tool would and drives the loop by hand: settle() serves every ready descriptor,
// tick() is one 250 ms tick (when dispatched commands run).
#pragma once

#include "admin/admin.h"
#include "runtime/context.h"
#include "runtime/loop.h"
#include "syslog_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class admin_test : public ::testing::Test {
protected:
    std::unique_ptr<sentrad_context> ctx = std::make_unique<sentrad_context>();
    std::string dir, path;

    void SetUp() override;
    void TearDown() override;

    int connect_client(); // connected and served by the daemon's accept
    static void settle();
    static void tick(int n = 1);
    // Everything the daemon has written to the client so far.
    static std::string received(int client);
    static void send(int client, const std::string &bytes);
    // A queue for the GPS stream, as after a successful receiver start.
    void give_gps_queue();
    std::vector<std::string> queued() const;
    static int count_log(int priority, const std::string &text);
};

std::vector<std::string> lines_of(const std::string &text);
