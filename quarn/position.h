// The position record: one fix as the tracking server files it (function code 8101).
#pragma once

#include "nmea.h"

#include <cstdint>
#include <ctime>
#include <string>

struct position_values {
    std::int32_t c1 = 0, c2 = 0; // coordinates (see coords.h)
    std::int32_t speed = 0;      // metres per hour
    std::int32_t course = 0;     // whole degrees
    int no_fix = 0;              // 1: GGA quality <= 0
    int fix_class = 0;           // 1: RMC status V; else 3 HDOP <= 1.0, 2 HDOP <= 4.0, 0 worse
};

int fix_class(const std::string &status, const std::string &hdop);
int no_fix(const std::string &quality);
position_values position_from(nmea &fix, const std::string &coordinates);

// STX id EOT 8101 EOT 1 EOT time @ c1 EOT c2 EOT speed EOT course EOT nofix EOT class
// EOT time EOT kind EOT ETX, at most 1023 bytes. kind: 1 by interval, 0 on server request.
std::string position_record(const std::string &id, std::time_t time, const position_values &v, int kind);
