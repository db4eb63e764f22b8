/*
 * Derives the numeric position record from a parsed fix. position_from reads the fix's named
 * fields and converts coordinates, speed, course and the two quality flags. position_record joins
 * the values with control-character separators in the server's 8101 layout.
 */
#include "position.h"

#include "coords.h"

int fix_class(const std::string &status, const std::string &hdop)
{
    if (status == "V")
        return 1;
    // Text with no number reads as 0 and falls in class 3. Status "A" with hdop "2.5" gives class
    // 2.
    const double h = read_double(hdop);
    if (h <= 1.0)
        return 3;
    if (h <= 4.0)
        return 2;
    return 0;
}

// Quality "0" or text that is not a number gives 1.
int no_fix(const std::string &quality) { return read_int(quality) <= 0 ? 1 : 0; }

position_values position_from(nmea &fix, const std::string &coordinates)
{
    position_values v;
    // Each angle gets its hemisphere sign before the coordinate system is applied.
    const coordinate_pair c =
        convert_coordinates(nmea_signed_degrees(fix.get("latitude"), fix.get("hemi_ns")),
                            nmea_signed_degrees(fix.get("longitude"), fix.get("hemi_ew")), coordinates);
    v.c1 = c.c1;
    v.c2 = c.c2;
    v.speed = speed_m_per_h(fix.get("speed"));
    v.course = read_int(fix.get("direction"));
    v.no_fix = no_fix(fix.get("quality"));
    v.fix_class = fix_class(fix.get("status"), fix.get("hdop"));
    return v;
}

std::string position_record(const std::string &id, std::time_t time, const position_values &v, int kind)
{
    // The time appears twice, once before '@' and again after the fix class.
    const std::string eot = "\x04";
    const std::string t = std::to_string(static_cast<long long>(time));
    std::string r = "\x02" + id + eot + "8101" + eot + "1" + eot + t + "@" + std::to_string(v.c1) + eot +
                    std::to_string(v.c2) + eot + std::to_string(v.speed) + eot + std::to_string(v.course) + eot +
                    std::to_string(v.no_fix) + eot + std::to_string(v.fix_class) + eot + t + eot +
                    std::to_string(kind) + eot + "\x03";
    if (r.size() > 1023)
        r.resize(1023); // the device formats it into a 1 KB buffer
    return r;
}
