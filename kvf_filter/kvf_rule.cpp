#include "kvf_rule.h"

#include "kvf_clock.h"
#include "kvf_odo.h"
#include "kvf_ubx.h"
#include "strtools.h"

#include <cstdio>
#include <syslog.h>

namespace {

constexpr std::int64_t usec_per_sec = 1000000;
constexpr double interval_tolerance_usec = 100000; // a pass may come 0.1 s early
constexpr std::int64_t burst_window_usec = 500000; // one receiver epoch's same-named messages

bool is_binary(const std::string &name) { return !name.empty() && static_cast<unsigned char>(name[0]) == 0xb5; }

// "<b5><62><1><9>": the readable form of a binary name.
std::string angle_hex(const std::string &name)
{
    std::string out;
    char item[8];
    for (unsigned char c : name) {
        std::snprintf(item, sizeof item, "<%x>", c);
        out += item;
    }
    return out;
}

} // namespace

std::string kvf_rule::convert_name(const std::string &name)
{
    if (name.compare(0, 3, "UBX") == 0)
        return kvf_ubx::instance().ubx_to_str(name);
    return name;
}

kvf_rule::kvf_rule(const std::string &name, int interval, int distance)
    : name_(convert_name(name)), interval_(interval), distance_(distance)
{
}

kvf_rule::kvf_rule(const std::string &name, const std::string &interval, const std::string &distance)
    : kvf_rule(name, strton<int>(interval, std::dec), strton<int>(distance, std::dec))
{
}

int kvf_rule::modify(const std::string &name, int interval, int distance)
{
    if (convert_name(name) != name_)
        return 1;
    interval_ = interval;
    distance_ = distance;
    return 0;
}

int kvf_rule::modify(const std::string &name, const std::string &interval, const std::string &distance)
{
    return modify(name, strton<int>(interval, std::dec), strton<int>(distance, std::dec));
}

int kvf_rule::filter(const std::string &message)
{
    if (strncasecmpwld(name_, message, static_cast<unsigned>(name_.size()), 0) != 0)
        return 2;
    if (filter_time() == 1)
        return 1;
    return filter_dist();
}

int kvf_rule::filter_time()
{
    if (interval_ == 0)
        return 0;
    if (interval_ == -1)
        return 1;
    const kvf_time now = kvf_now();
    const std::int64_t elapsed = (now.sec - last_sec_) * usec_per_sec + (now.usec - last_usec_);
    // The clock went back (set from GPS or by hand): without this the rule would pass
    // every message until the clock caught up with the last pass again.
    if (elapsed < 0) {
        time_dist_reset();
        return 1;
    }
    if (static_cast<double>(elapsed) < interval_ * 1e6 - interval_tolerance_usec)
        return elapsed < burst_window_usec ? 1 : 0;
    time_dist_reset();
    return 1;
}

int kvf_rule::filter_dist()
{
    if (distance_ == 0)
        return 0;
    if (distance_ == -1)
        return 1;
    // Modulo 2^32, read as signed: after the receiver's trip counter was reset the
    // travel is negative and the rule stays closed until it is made up again.
    const auto travelled = static_cast<std::int32_t>(static_cast<std::uint32_t>(kvf_odo::get_distance()) -
                                                     static_cast<std::uint32_t>(last_dist_));
    if (travelled > distance_) {
        time_dist_reset();
        return 1;
    }
    return 0;
}

void kvf_rule::time_dist_reset()
{
    const kvf_time now = kvf_now();
    last_sec_ = now.sec;
    last_usec_ = static_cast<std::int32_t>(now.usec);
    last_dist_ = kvf_odo::get_distance();
}

void kvf_rule::reset()
{
    last_pos_[0] = 0;
    last_pos_[1] = 0;
    last_sec_ = 0;
    last_usec_ = 0;
}

std::string kvf_rule::getrule() const
{
    return (is_binary(name_) ? angle_hex(name_) : name_) + "=" + std::to_string(interval_) + "," +
           std::to_string(distance_) + "\n";
}

void kvf_rule::dump() const
{
    std::string line = "  ";
    if (is_binary(name_))
        line += "(l=" + std::to_string(name_.size()) + ") " + angle_hex(name_);
    else
        line += name_;
    line += " = " + std::to_string(interval_) + ", " + std::to_string(distance_) + "; last pos = (" +
            std::to_string(last_pos_[0]) + ", " + std::to_string(last_pos_[1]) +
            "), last time = " + std::to_string(last_sec_ % 3600) + "." + std::to_string(last_usec_);
    syslog(LOG_DEBUG, "%s", line.c_str());
}
