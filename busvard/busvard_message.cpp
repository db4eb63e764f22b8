#include "busvard_message.h"

#include "strtools.h"
#include "vimcom_codes.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace canbus {

void busvard::parse()
{
    attribute_.clear();
    value_.clear();

    std::string text = data_;
    if (!text.empty() && text.front() == '\x02')
        text.erase(0, 1);
    if (!text.empty() && text.back() == '\x03')
        text.pop_back();

    // Two hex digits per byte; an odd last digit is ignored.
    payload bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(strton<int>(text.substr(i, 2), std::hex)));
    if (bytes.empty())
        throw std::runtime_error("Empty frame");

    unsigned char sum = 0;
    for (unsigned char byte : bytes)
        sum ^= byte;
    if (sum != 0) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", sum);
        std::cout << "CRC failure: " << hex << std::endl;
        throw std::runtime_error(std::string("CRC failure, got 0x") + hex);
    }
    bytes.pop_back();

    // Answers come as (code, value...) or as (0x01, code, value...); the value is read
    // from position 1 in both forms, as the adapter firmware does.
    int code = bytes.empty() ? 0 : bytes[0];
    if (code == 0x01)
        code = bytes.size() > 1 ? bytes[1] : 0;
    const auto &codes = vimcom_codes();
    const auto entry = codes.find(code);
    if (entry == codes.end())
        throw std::runtime_error("Unknown VIMCOM cmd " + std::to_string(code));
    attribute_ = entry->second.name;
    value_ = entry->second.format(bytes);
}

} // namespace canbus
