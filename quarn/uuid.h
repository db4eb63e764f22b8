// Identifiers of position messages: random version-4 UUIDs, 8-4-4-4-12, upper case.
// A fresh Mersenne-Twister generator, seeded from the system's random source, per UUID.
#pragma once

#include <string>

std::string new_uuid();
