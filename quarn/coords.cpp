/*
 * Turns NMEA angle and speed text into the signed degrees and saturated 32-bit integers that the
 * server record carries. read_double and read_int give 0 when the text does not start with a
 * number. nmea_signed_degrees splits ddmm.mmmm into degrees and minutes and applies the hemisphere
 * sign. convert_coordinates then scales the pair into the chosen system, and to_int32 clamps every
 * result.
 */
#include "coords.h"

#include <cmath>
#include <limits>
#include <sstream>

double read_double(const std::string &text)
{
    std::istringstream in(text);
    double v = 0;
    if (!(in >> v))
        return 0;
    return v;
}

int read_int(const std::string &text)
{
    std::istringstream in(text);
    int v = 0;
    if (!(in >> v))
        return 0;
    return v;
}

std::int32_t to_int32(double value)
{
    if (std::isnan(value))
        return 0;
    // The range checks come before the cast, because converting an out-of-range double to an
    // integer is undefined behaviour.
    if (value >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

double nmea_degrees(const std::string &ddmm)
{
    const double v = read_double(ddmm);
    // The whole degrees are the part above the hundreds: "4807.038" gives d = 48, and 7.038 / 60 +
    // 48 gives 48.1173.
    const double d = std::floor(v / 100);
    return (v - 100 * d) / 60 + d;
}

double nmea_signed_degrees(const std::string &ddmm, const std::string &hemisphere)
{
    const double d = nmea_degrees(ddmm);
    return hemisphere == "S" || hemisphere == "s" || hemisphere == "W" || hemisphere == "w" ? -d : d;
}

coordinate_pair convert_coordinates(double latitude, double longitude, const std::string &coordinates)
{
    if (coordinates == "WGS84 microdegrees")
        return {to_int32(latitude * 1000000), to_int32(longitude * 1000000)};
    if (coordinates == "CH1903") {
        // The grid formulas use the angles in arc-seconds, shifted and scaled by 10000 into p and
        // l. The x and y polynomials are then built from those two values.
        const double p = (std::fabs(latitude) * 3600 - 169028.66) / 10000;
        const double l = (std::fabs(longitude) * 3600 - 26782.5) / 10000;
        const double x = 200147.07 + 308807.95 * p + 3745.25 * l * l + 76.63 * p * p - 194.56 * l * l * p +
                         119.79 * p * p * p;
        const double y = 600072.37 + 211455.93 * l - 10938.51 * l * p - 0.36 * l * p * p - 44.54 * l * l * l;
        return {to_int32(x), to_int32(y)};
    }
    // Any other name truncates to whole degrees, so 47.9 gives 47.
    return {to_int32(latitude), to_int32(longitude)};
}

// One knot is 1852 m/h, so "10.5" gives 19446.
std::int32_t speed_m_per_h(const std::string &knots) { return to_int32(read_double(knots) * 1852); }
