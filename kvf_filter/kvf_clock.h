// Wall-clock time of the filter decisions (gettimeofday), replaceable for tests.
#pragma once

#include <cstdint>

struct kvf_time {
    std::int64_t sec;
    std::int64_t usec;
};

// The current wall-clock time.
kvf_time kvf_now();

// Test seam (never exported from the shared library): decisions read `source` instead of
// gettimeofday; nullptr restores the system clock.
void kvf_set_time_source(kvf_time (*source)());
