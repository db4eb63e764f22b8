// A fresh daemon context per test and configuration texts written to a private file.
#pragma once

#include "config/config.h"
#include "syslog_capture.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <fstream>
#include <memory>
#include <string>

class config_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/sentrad-config-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/tessaro.conf";
        ctx_ = std::make_unique<sentrad_context>();
        sentrad_running = false;
        captured_log().clear();
    }
    void TearDown() override
    {
        sentrad_running = false;
        sys_cleanup_timers();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void write(const std::string &text)
    {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // Writes the text and reads it into the context (not the full kind: no modems).
    sentrad_context &read(const std::string &text, int full = 0)
    {
        write(text);
        gpio_read_config(ctx_.get(), full, path_.c_str());
        return *ctx_;
    }
    static std::string ip(const sockaddr_in &a)
    {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
    }

    std::string dir_, path_;
    std::unique_ptr<sentrad_context> ctx_;
};
