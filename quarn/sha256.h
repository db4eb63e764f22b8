// SHA-256 (FIPS 180-4) of a byte string as 64 lower-case hex digits; the server checks
// the device id and the salted login password with it.
#pragma once

#include <string>

std::string sha256_hex(const std::string &text);
