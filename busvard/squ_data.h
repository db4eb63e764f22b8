// `squ_data`: FMS sentences of the squarell adapter as messages.
//
// A sentence message (set_data) collects the fields of every sentence parsed into it in
// a name-ordered value table; next_value() walks that table and throws "No more values"
// at its end (rewinding). A value message (constructed from a pair) carries one
// (attribute, value) pair and no raw text. Field texts pass through unchanged.
#pragma once

#include "message.h"

#include <map>
#include <string>
#include <utility>

namespace canbus {

class squ_data : public message {
public:
    squ_data() = default;
    squ_data(const std::string &attribute, const std::string &value) : pair_(attribute, value) {}

    std::pair<std::string, std::string> format() override { return pair_; }
    void parse() override;
    std::pair<std::string, std::string> next_value();

    const std::map<std::string, std::string> &values() const { return values_; }

    // Field number -> attribute name of the sentence with this tag ("$FMS1"...), or null.
    static const std::map<int, std::string> *fields_of(const std::string &tag);

private:
    std::pair<std::string, std::string> pair_;
    std::map<std::string, std::string> values_;
    std::map<std::string, std::string>::const_iterator position_ = values_.cbegin();
};

} // namespace canbus
