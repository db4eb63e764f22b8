// Creating an adapter object from its type name.
#pragma once

#include "serial.h"

#include <memory>
#include <string>

namespace canbus {

// "vimcom" or "squarell"; any other name throws an error that names it.
std::unique_ptr<serial> make_adapter(const std::string &type);

} // namespace canbus
