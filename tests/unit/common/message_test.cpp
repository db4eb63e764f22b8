// The message framework: stamping, ordered synchronous delivery, safe detaching.
#include "message.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// parse throws on "bad" and otherwise wraps the data in angle brackets; format reports the result
// under the key text.
class text_message : public message {
public:
    std::string parsed;
    void parse() override
    {
        if (data_ == "bad")
            throw std::runtime_error("bad text");
        parsed = "<" + data_ + ">";
    }
    std::pair<std::string, std::string> format() override { return {"text", parsed}; }
};

// Logs name:value for each update and, the first time, detaches victim from target, which lets one
// observer remove another or itself during notify.
struct recorder : observer {
    std::vector<std::string> *log;
    std::string name;
    subject *target = nullptr;
    observer *victim = nullptr; // detached from target on first update
    recorder(std::vector<std::string> *l, std::string n) : log(l), name(std::move(n)) {}
    void update(message &m) override
    {
        log->push_back(name + ":" + m.format().second);
        if (target && victim) {
            target->detach(victim);
            victim = nullptr;
        }
    }
};

TEST(message, set_data_stores_parses_and_stamps)
{
    text_message m;
    EXPECT_EQ(m.stamp().tv_sec, 0);
    m.set_data("abc");
    EXPECT_EQ(m.data(), "abc");
    EXPECT_EQ(m.parsed, "<abc>");
    // set_data stamps the message; get on an unknown key yields an empty string.
    EXPECT_GT(m.stamp().tv_sec, 0);
    EXPECT_EQ(m.get("anything"), "");

    text_message bad;
    EXPECT_THROW(bad.set_data("bad"), std::runtime_error);
    EXPECT_EQ(bad.data(), "bad");      // stored before parsing
    EXPECT_EQ(bad.stamp().tv_sec, 0); // not stamped: parse failed
}

TEST(subject, notifies_in_order_and_detach_removes_every_entry)
{
    std::vector<std::string> log;
    recorder a(&log, "a"), b(&log, "b");
    subject s;
    a.subscribe(s);
    b.subscribe(s);
    // Attaching the same observer twice makes two entries, each called in attach order;
    // unsubscribe below removes both.
    a.subscribe(s);
    s.attach(nullptr); // skipped
    text_message m;
    m.set_data("x");
    s.notify(m);
    EXPECT_EQ(log, (std::vector<std::string>{"a:<x>", "b:<x>", "a:<x>"}));

    log.clear();
    a.unsubscribe(s);
    s.notify(m);
    EXPECT_EQ(log, (std::vector<std::string>{"b:<x>"}));
}

TEST(subject, observer_detaches_during_notify)
{
    std::vector<std::string> log;
    subject s;
    recorder a(&log, "a"), b(&log, "b"), c(&log, "c");
    a.target = &s;
    a.victim = &b; // a detaches b before b's turn: b is not called
    s.attach(&a);
    s.attach(&b);
    s.attach(&c);
    text_message m;
    m.set_data("y");
    // b is removed before its turn and skipped; c, attached after it, is still reached.
    s.notify(m);
    EXPECT_EQ(log, (std::vector<std::string>{"a:<y>", "c:<y>"}));

    log.clear();
    c.target = &s;
    c.victim = &c; // detaches itself: called now, not next time
    // Two notifies: c runs in the first because it is already being called, and is gone from the
    // second, giving a, c, a.
    s.notify(m);
    s.notify(m);
    EXPECT_EQ(log, (std::vector<std::string>{"a:<y>", "c:<y>", "a:<y>"}));
}

} // namespace
