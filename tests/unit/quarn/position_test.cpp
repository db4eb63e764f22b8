// From NMEA fields to the numbers of the position record.
#include "coords.h"
#include "position.h"

#include <gtest/gtest.h>

#include <climits>

TEST(coordinates, nmea_angles_to_degrees)
{
    // Values are degrees then minutes: 4717.1234 is 47 + 17.1234 / 60 = 47.28539. Text that does
    // not parse gives 0.
    EXPECT_NEAR(nmea_degrees("4717.1234"), 47.28539, 1e-9);
    EXPECT_NEAR(nmea_degrees("00833.9150"), 8.565250, 1e-9);
    EXPECT_NEAR(nmea_degrees("0"), 0.0, 0);
    EXPECT_NEAR(nmea_degrees("junk"), 0.0, 0);
    // "S" and "W" negate the value, and any other hemisphere text, empty included, leaves it
    // positive.
    EXPECT_NEAR(nmea_signed_degrees("4717.1234", "S"), -47.28539, 1e-9);
    EXPECT_NEAR(nmea_signed_degrees("00833.9150", "W"), -8.565250, 1e-9);
    EXPECT_NEAR(nmea_signed_degrees("00833.9150", "E"), 8.565250, 1e-9);
    EXPECT_NEAR(nmea_signed_degrees("4717.1234", ""), 47.28539, 1e-9);
}

TEST(coordinates, conversions_by_configured_system)
{
    const struct {
        double lat, lon;
        const char *system;
        std::int32_t c1, c2;
    } cases[] = {
        {nmea_degrees("4717.1234"), nmea_degrees("00833.9150"), "WGS84 microdegrees", 47285390, 8565249},
        // 8.56525 is 8.5652499999... as a double; truncation gives one microdegree less
        {46.95108, 7.43864, "CH1903", 199999, 600000},                  // Bern
        {46.0441305556, 8.7304972222, "CH1903", 99999, 699999},         // the grid's published example
        {47.28539, 8.56525, "whatever", 47, 8},                         // whole degrees
        {0.0, 0.0, "WGS84 microdegrees", 0, 0},
        {89.999999, 179.999999, "WGS84 microdegrees", 89999999, 179999999},
    };
    for (const auto &c : cases) {
        const coordinate_pair p = convert_coordinates(c.lat, c.lon, c.system);
        EXPECT_EQ(p.c1, c.c1) << c.system << " " << c.lat;
        EXPECT_EQ(p.c2, c.c2) << c.system << " " << c.lon;
    }
}

TEST(coordinates, out_of_range_saturates_instead_of_wrapping)
{
    // to_int32 truncates toward zero (-2.9 gives -2) and clamps values outside the int32 range to
    // INT_MAX or INT_MIN.
    EXPECT_EQ(to_int32(1e12), INT_MAX);
    EXPECT_EQ(to_int32(-1e12), INT_MIN);
    EXPECT_EQ(to_int32(-2.9), -2);
    // The huge angle times 1e6 is far above the int32 range, so c1 saturates.
    const coordinate_pair p = convert_coordinates(nmea_degrees("99999999999999"), 0, "WGS84 microdegrees");
    EXPECT_EQ(p.c1, INT_MAX);
}

TEST(speed, knots_to_metres_per_hour)
{
    const std::pair<const char *, std::int32_t> cases[] = {
        {"10.5", 19446}, {"0", 0}, {"0.4", 740}, {"", 0}, {"x", 0}, {"1", 1852}};
    for (const auto &c : cases)
        EXPECT_EQ(speed_m_per_h(c.first), c.second) << c.first;
}

TEST(fix_class, from_status_and_hdop)
{
    const struct {
        const char *status, *hdop;
        int fix;
    } cases[] = {
        {"A", "1.0", 3}, {"A", "0.8", 3}, {"A", "1.01", 2}, {"A", "4.0", 2},
        {"A", "4.1", 0}, {"A", "99.9", 0}, {"V", "0.5", 1}, {"V", "50", 1},
        {"A", "0", 3},   // no HDOP reads as 0
    };
    for (const auto &c : cases)
        EXPECT_EQ(fix_class(c.status, c.hdop), c.fix) << c.status << " " << c.hdop;
}

TEST(no_fix, from_gga_quality)
{
    // no_fix is 1 for quality 0, a negative quality, an empty field or text that does not parse,
    // and 0 for any positive quality.
    const std::pair<const char *, int> cases[] = {{"0", 1}, {"", 1}, {"-1", 1}, {"1", 0}, {"2", 0}, {"6", 0}, {"x", 1}};
    for (const auto &c : cases)
        EXPECT_EQ(no_fix(c.first), c.second) << c.first;
}

TEST(position, from_published_fix)
{
    nmea fix;
    fix.set_data("altitude=545.4,direction=054.7,hdop=0.9,hemi_ew=E,hemi_ns=N,latitude=4807.038,"
                 "longitude=01131.000,nsat=08,quality=1,speed=022.4,status=A,time=123519");
    // 4807.038 gives 48 + 7.038 / 60 = 48.1173. 01131.000 gives 11.51666…, stored as 11516666.
    // Speed 22.4 × 1852 = 41484.8 gives 41484, and direction 054.7 is truncated to 54.
    const position_values v = position_from(fix, "WGS84 microdegrees");
    EXPECT_EQ(v.c1, 48117299); // 48.1173 is 48.11729999... as a double
    EXPECT_EQ(v.c2, 11516666);
    EXPECT_EQ(v.speed, 41484);
    EXPECT_EQ(v.course, 54);
    EXPECT_EQ(v.no_fix, 0);
    EXPECT_EQ(v.fix_class, 3);
}

TEST(position, south_and_west_are_negative_except_on_the_swiss_grid)
{
    const struct {
        const char *ns, *ew, *system;
        std::int32_t c1, c2;
    } cases[] = {
        {"N", "E", "WGS84 microdegrees", 33850000, 151200000},
        {"S", "E", "WGS84 microdegrees", -33850000, 151200000}, // Sydney
        {"N", "W", "WGS84 microdegrees", 33850000, -151200000},
        {"S", "W", "WGS84 microdegrees", -33850000, -151200000},
        {"s", "w", "WGS84 microdegrees", -33850000, -151200000},
        {"0", "0", "WGS84 microdegrees", 33850000, 151200000},  // hemisphere field empty
        {"S", "W", "degrees", -33, -151},
        {"N", "E", "degrees", 33, 151},
    };
    for (const auto &c : cases) {
        nmea fix;
        // 3351.000 gives 33.85 and 15112.000 gives 151.2. Hemisphere letters match in either case,
        // and "0", an empty field, reads as north or east. Status A with hdop 2 gives fix class 2.
        fix.set_data(std::string("latitude=3351.000,hemi_ns=") + c.ns + ",longitude=15112.000,hemi_ew=" + c.ew +
                     ",quality=1,hdop=2,status=A");
        const position_values v = position_from(fix, c.system);
        EXPECT_EQ(v.c1, c.c1) << c.ns << c.ew << " " << c.system;
        EXPECT_EQ(v.c2, c.c2) << c.ns << c.ew << " " << c.system;
        EXPECT_EQ(v.fix_class, 2);
    }
    // The Swiss grid is defined for Switzerland only: it takes the angles as they are written.
    for (const char *ns : {"N", "S"}) {
        nmea fix;
        fix.set_data(std::string("latitude=4657.0648,hemi_ns=") + ns + ",longitude=00726.3184,hemi_ew=" +
                     (ns[0] == 'N' ? "E" : "W"));
        // CH1903 ignores the hemisphere letters, so N/E and S/W give the same grid values.
        const position_values v = position_from(fix, "CH1903");
        EXPECT_EQ(v.c1, 199999) << ns;
        EXPECT_EQ(v.c2, 600000) << ns;
    }
}
