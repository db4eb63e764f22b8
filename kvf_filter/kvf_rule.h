// One filter rule: messages whose beginning matches `name` ("?" = any byte, letters
// without regard to case) pass at most once per `interval` seconds and/or once per
// `distance` metres of odometer travel. 0 closes a test, -1 opens it for good.
// A name beginning "UBX" is kept as the binary frame prefix (sync bytes, class, id).
#pragma once

#include <cstdint>
#include <string>

class kvf_rule {
public:
    kvf_rule(const std::string &name, int interval, int distance);
    // Interval and distance as decimal texts; text that is no number reads as 0.
    kvf_rule(const std::string &name, const std::string &interval, const std::string &distance);

    // Takes the new interval and distance when `name` (after conversion) is this rule's
    // name byte for byte: returns 0; otherwise 1 and nothing changes.
    int modify(const std::string &name, int interval, int distance);
    int modify(const std::string &name, const std::string &interval, const std::string &distance);

    // 2: the rule does not apply to `message`; 1: send; 0: drop. `message` needs to hold
    // no more than the first name().size() bytes of the message.
    int filter(const std::string &message);
    int filter_time();
    int filter_dist();
    void time_dist_reset(); // a pass: the time and the distance interval restart together
    void reset();           // the next matching message passes the time test

    std::string getrule() const; // "name=interval,distance\n"
    void dump() const;           // one LOG_DEBUG line with the rule's state
    void debug(int level) { debug_ = level; }

    const std::string &name() const { return name_; }
    int interval() const { return interval_; }
    int distance() const { return distance_; }

    // The stored form of a configured name (binary for names beginning "UBX").
    static std::string convert_name(const std::string &name);

private:
    std::string name_;
    std::int32_t interval_;
    std::int32_t distance_;
    std::int32_t last_pos_[2] = {0, 1};
    std::int64_t last_sec_ = 1; // long ago, so the first matching message passes
    std::int32_t last_usec_ = 0;
    std::int32_t last_dist_ = 0;
    std::int32_t debug_ = 0;
};
