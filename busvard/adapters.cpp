/*
 * Builds the adapter for a configured source type: VIMCOM gets the polled message intervals,
 * Squarell none, and any other name throws.
 */
#include "adapters.h"

#include "squarell.h"
#include "vimcom.h"

#include <stdexcept>

namespace canbus {

std::unique_ptr<serial> make_adapter(const std::string &type, const message_intervals &messages)
{
    if (type == "vimcom")
        return std::make_unique<vimcom>(messages);
    if (type == "squarell")
        return std::make_unique<squarell>();
    throw std::runtime_error("No source specified: " + type);
}

} // namespace canbus
