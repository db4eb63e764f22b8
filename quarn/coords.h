// From NMEA text to the numbers the tracking server wants.
//
// NMEA angles are ddmm.mmmm (dddmm.mmmm) with a hemisphere letter; south and west are
// negative in the signed forms (microdegrees, whole degrees). Number text
// is read like stream extraction: leading blanks, then as much as forms a number; no
// number gives 0. Results that do not fit 32 bits saturate instead of wrapping.
#pragma once

#include <cstdint>
#include <string>

double read_double(const std::string &text);
int read_int(const std::string &text);   // decimal, fraction dropped
std::int32_t to_int32(double value);     // truncated towards zero, saturating, NaN -> 0

double nmea_degrees(const std::string &ddmm);
// The same, negative for the hemisphere "S" or "W" (either case); any other letter is north or east.
double nmea_signed_degrees(const std::string &ddmm, const std::string &hemisphere);

struct coordinate_pair {
    std::int32_t c1, c2; // north/latitude first
};

// coordinates: "WGS84 microdegrees", "CH1903" (Swiss grid x north, y east, approximate
// formulas, about 1 m; the grid covers Switzerland only and takes the angles without
// their sign), anything else whole degrees. Latitude and longitude are signed degrees.
coordinate_pair convert_coordinates(double latitude, double longitude, const std::string &coordinates);

std::int32_t speed_m_per_h(const std::string &knots);
