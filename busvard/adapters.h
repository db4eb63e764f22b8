// Creating an adapter object from its type name.
#pragma once

#include "config.h"
#include "serial.h"

#include <memory>
#include <string>

namespace canbus {

// "vimcom" or "squarell"; any other name throws an error that names it. A VIMCOM adapter
// polls the attributes of `messages` at their intervals.
std::unique_ptr<serial> make_adapter(const std::string &type, const message_intervals &messages);

} // namespace canbus
