// Latest odometer values of the receiver (UBX-NAV-ODO, metres), pushed in by the daemon
// and read by the distance rules.
#pragma once

#include <cstdint>

class kvf_odo {
public:
    static kvf_odo &instance();

    // On the one instance.
    static void set(std::uint32_t distance, std::uint32_t total) { instance().set_2(distance, total); }
    static int get_distance() { return instance().get_distance_2(); }
    static int get_total() { return instance().get_total_2(); }

    void set_2(std::uint32_t distance, std::uint32_t total);
    // The stored unsigned values as signed ints (a trip beyond 2^31 m reads negative).
    int get_distance_2() const { return static_cast<int>(distance_); }
    int get_total_2() const { return static_cast<int>(total_); }

private:
    kvf_odo() = default;
    std::uint32_t distance_ = 0;
    std::uint32_t total_ = 0;
};

