// `plain`: a message that is only its raw text (no decoding, an empty pair).
#pragma once

#include "message.h"

#include <string>

namespace canbus {

class plain : public message {
public:
    explicit plain(const std::string &text) { data_ = text; }
};

} // namespace canbus
