// Common ground of the filter tests: a clock the test moves by hand, the name table
// shipped with the project (never the host's /etc/ubx.txt), an empty filter list, a zero
// odometer and an empty captured system log.
#pragma once

#include "kvf_clock.h"
#include "kvf_flist.h"
#include "kvf_odo.h"
#include "kvf_ubx.h"
#include "syslog_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

// A byte string from byte values (NUL bytes included).
inline std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += static_cast<char>(v);
    return s;
}

class kvf_test : public ::testing::Test {
protected:
    // An hour boundary plus 12 s, so that dumps (seconds modulo 3600) read "12.".
    static constexpr std::int64_t t0 = 3600 * 300 + 12;

    void SetUp() override
    {
        now = {t0, 0};
        kvf_set_time_source(&read_clock);
        kvf_ubx_use_table(KVF_SHIPPED_TABLE);
        kvf_odo::set(0, 0);
        kvf_list = kvf_flist();
        captured_log().clear();
    }
    void TearDown() override { kvf_set_time_source(nullptr); }

    // Moves the clock to `seconds` after t0.
    static void at(double seconds)
    {
        const auto usec = static_cast<std::int64_t>(std::llround(seconds * 1e6));
        now = {t0 + usec / 1000000, usec % 1000000};
    }

    static kvf_time now;

private:
    static kvf_time read_clock() { return now; }
};
