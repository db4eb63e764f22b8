// `logger`: every decoded value on standard output, with the local time.
#pragma once

#include "message.h"

namespace canbus {

class logger : public observer {
public:
    void update(message &m) override;
};

} // namespace canbus
