// The message framework of busvard and quarn.
//
// A `message` carries a raw text, the time of its last set_data() and whatever its
// parse() decoded. A `subject` passes messages to its observers synchronously, in the
// order they were attached; it never owns them, and the message lives only for the call.
// An observer may detach itself or any other during notify(): detached observers that
// were not yet called are skipped, observers attached during notify() wait for the next.
#pragma once

#include <string>
#include <sys/time.h>
#include <utility>
#include <vector>

class message {
public:
    virtual ~message();
    virtual std::pair<std::string, std::string> format(); // (kind or attribute, line or value)
    virtual std::string get(const std::string &key);      // a named field; "" when unknown
    virtual void parse();                                 // may throw std::runtime_error

    // Stores the text, parses it, then stamps the time of day.
    void set_data(const std::string &text);

    const std::string &data() const { return data_; }
    const timeval &stamp() const { return stamp_; }

protected:
    std::string data_;
    timeval stamp_{};
};

class observer;

class subject {
public:
    virtual ~subject() = default;
    void attach(observer *o);  // appends, duplicates allowed
    void detach(observer *o);  // removes every equal entry
    void notify(message &m);   // update() on each non-null observer, in list order

protected:
    std::vector<observer *> observers_;
};

class observer {
public:
    virtual ~observer() = default;
    virtual void update(message &m) = 0;
    virtual void subscribe(subject &s) { s.attach(this); }
    virtual void unsubscribe(subject &s) { s.detach(this); }
};
