// A GPS service without receiver whose outputs the tests open, feed and watch: the
// loop is driven tick by tick, the clock of the TCP retry is the test's, peers are
// loopback sockets of the test.
#pragma once

#include "gps/gps_types.h"
#include "syslog_capture.h"

#include <netinet/in.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>

class outputs_test : public ::testing::Test {
protected:
    gps_service service;
    static int now; // seconds of the injected clock

    void SetUp() override;
    void TearDown() override;

    // Runs the loop until nothing is ready; the number of descriptors served.
    static int pump();
    static void tick(int n); // n ticks of 250 ms, each followed by pump()
    void deliver(const std::string &message);

    gps_target &add_target(unsigned kind, const sockaddr_in &remote = {});
    gps_target &add_server(unsigned kind, const sockaddr_in &local);

public:
    static sockaddr_in loopback(int port);
    // A TCP connection to the loopback port, begun (a receive buffer of rcvbuf bytes when set).
    static int connect_to(int port, int rcvbuf = 0);
    static int port_of(int fd);
    static int count_logs(int priority, const std::string &text);
    // Everything readable on fd now (non-blocking), "" when nothing.
    static std::string read_all(int fd);
};
