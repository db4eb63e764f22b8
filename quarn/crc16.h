// CRC-16/ARC as the tracking server checks it: polynomial 0x8005 bit-reversed (0xA001),
// initial value 0, no final XOR. Runs over the bytes up to the first NUL.
// "123456789" gives 0xBB3D.
#pragma once

#include <cstdint>
#include <string>

std::uint16_t crc16(const std::string &text);
std::string crc16_hex(const std::string &text); // "%04X"
