// From NMEA text to the numbers the tracking server wants.
//
// NMEA angles are ddmm.mmmm (dddmm.mmmm); the hemisphere letters are not applied, so
// south and west come out positive, as the server expects from this client. Number text
// is read like stream extraction: leading blanks, then as much as forms a number; no
// number gives 0. Results that do not fit 32 bits saturate instead of wrapping.
#pragma once

#include <cstdint>
#include <string>

double read_double(const std::string &text);
int read_int(const std::string &text);   // decimal, fraction dropped
std::int32_t to_int32(double value);     // truncated towards zero, saturating, NaN -> 0

double nmea_degrees(const std::string &ddmm);

struct coordinate_pair {
    std::int32_t c1, c2; // north/latitude first
};

// coordinates: "WGS84 microdegrees", "CH1903" (Swiss grid x north, y east, approximate
// formulas, about 1 m), anything else whole degrees.
coordinate_pair convert_coordinates(double latitude, double longitude, const std::string &coordinates);

std::int32_t speed_m_per_h(const std::string &knots);
