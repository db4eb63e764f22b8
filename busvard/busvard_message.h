// `busvard`: one VIMCOM frame as a message.
//
// The raw text is the whole frame, STX and ETX included. parse() checks the XOR checksum
// and decodes the value into (attribute, value text); it throws std::runtime_error for a
// checksum failure ("CRC failure, got 0x.."), an empty frame or an unknown value code.
#pragma once

#include "message.h"

#include <string>
#include <utility>

namespace canbus {

class busvard : public message {
public:
    std::pair<std::string, std::string> format() override { return {attribute_, value_}; }
    void parse() override;

private:
    std::string attribute_, value_;
};

} // namespace canbus
