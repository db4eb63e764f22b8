/*
 * Computes CRC-16/ARC with a 256-entry lookup table built on first use. Each byte then costs one
 * shift, one XOR and one table read. crc16_hex formats the result for the frame texts.
 */
#include "crc16.h"

#include <array>
#include <cstdio>

namespace {
const std::array<std::uint16_t, 256> &table()
{
    // A function-local static is initialised once, on the first call, and every later call reuses
    // it.
    static const std::array<std::uint16_t, 256> t = [] {
        std::array<std::uint16_t, 256> r{};
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t c = static_cast<std::uint16_t>(i);
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : static_cast<std::uint16_t>(c >> 1);
            r[i] = c;
        }
        return r;
    }();
    return t;
}
}

std::uint16_t crc16(const std::string &text)
{
    const auto &t = table();
    std::uint16_t crc = 0;
    for (char ch : text) {
        if (ch == '\0')
            break;
        // The low byte of the running CRC, XORed with the input byte, picks the table entry. The
        // high byte shifts down into its place.
        crc = static_cast<std::uint16_t>((crc >> 8) ^ t[(crc ^ static_cast<unsigned char>(ch)) & 0xFF]);
    }
    return crc;
}

std::string crc16_hex(const std::string &text)
{
    // Eight bytes hold the four hex digits of a 16-bit value plus the NUL.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", crc16(text));
    return buf;
}
