#include "message.h"

#include <algorithm>

message::~message() = default;

std::pair<std::string, std::string> message::format() { return {}; }

std::string message::get(const std::string &) { return {}; }

void message::parse() {}

void message::set_data(const std::string &text)
{
    data_ = text;
    parse();
    gettimeofday(&stamp_, nullptr);
}

void subject::attach(observer *o) { observers_.push_back(o); }

void subject::detach(observer *o)
{
    observers_.erase(std::remove(observers_.begin(), observers_.end(), o), observers_.end());
}

void subject::notify(message &m)
{
    // A snapshot, re-checked against the live list before each call, keeps the order and
    // never calls an observer that was detached (and may be gone) in the meantime.
    const std::vector<observer *> snapshot = observers_;
    for (observer *o : snapshot) {
        if (!o || std::find(observers_.begin(), observers_.end(), o) == observers_.end())
            continue;
        o->update(m);
    }
}
