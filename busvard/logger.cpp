/*
 * Prints each decoded pair with the local time; a message whose attribute and value are both empty
 * is skipped.
 */
#include "logger.h"

#include <ctime>
#include <iostream>
#include <string>

namespace canbus {

void logger::update(message &m)
{
    const auto [attribute, value] = m.format();
    if (attribute.empty() && value.empty())
        return;
    const std::time_t now = std::time(nullptr);
    char text[64] = "";
    ctime_r(&now, text);
    std::string when = text;
    // ctime_r ends its text with a newline, which is stripped here.
    while (!when.empty() && (when.back() == '\n' || when.back() == '\r'))
        when.pop_back();
    std::cout << "LOG (" << when << "): " << attribute << ": " << value << std::endl;
}

} // namespace canbus
