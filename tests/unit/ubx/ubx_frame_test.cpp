// What the engine does with each frame the receiver sends: which ones it keeps from the
// outputs, what it learns from them, and that a frame too short for what its class
// promises is passed on untouched (every frame here is an exact-size copy, so a read past
// its end shows up under the sanitizers).
#include "ubx_fixture.h"

#include "ubx/ubx_internal.h"

namespace {

std::string u32(uint32_t v)
{
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// NAV-ODO: version, reserved x3, iTOW, distance, totalDistance, distanceStd.
std::string nav_odo(uint32_t distance, uint32_t total)
{
    return frame(0x01, 0x09, hex("00 00 00 00") + u32(123456) + u32(distance) + u32(total) + u32(3));
}

TEST_F(ubx_test, frames_are_consumed_or_forwarded_by_class_and_id)
{
    const struct {
        const char *what;
        std::string frame;
        bool forwarded;
    } cases[] = {
        {"NAV-ODO", nav_odo(10, 20), true},
        {"NAV-PVT", frame(0x01, 0x07, std::string(92, '\0')), true},
        {"CFG-MSG answer", frame(0x06, 0x01, hex("F0 00 00 05 00 00 00 00")), false},
        {"CFG-MSG answer for a non-NMEA id", frame(0x06, 0x01, hex("01 20 00 01 00 00 00 00")), false},
        {"CFG-PRT answer", frame(0x06, 0x00, std::string(20, '\0')), true},
        {"CFG-EKF answer", frame(0x06, 0x12, std::string(16, '\0')), true},
        {"MON-VER", frame(0x0A, 0x04, std::string("1.00\0", 5) + std::string(35, '\0')), true},
        {"AID-ALP answer", frame(0x0B, 0x50, hex("01")), false},
        {"AID-ALPSRV", frame(0x0B, 0x32, std::string(16, '\0')), true},
        {"ESF-MEAS", frame(0x10, 0x02, std::string(12, '\0')), true},
        {"NAV-EKFSTATUS", frame(0x01, 0x40, std::string(36, '\0')), true},
        {"unknown class", frame(0x7F, 0x01, "x"), true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(receive(c.frame) != 0, c.forwarded) << c.what;
}

TEST_F(ubx_test, frames_too_short_to_parse_are_forwarded_and_change_nothing)
{
    const struct {
        const char *what;
        std::string frame;
    } cases[] = {
        {"NAV-ODO of 15 bytes", frame(0x01, 0x09, std::string(15, '\x11'))},
        {"NAV-ODO empty", frame(0x01, 0x09, "")},
        // A real answer of this short form (class, id, rate on the current port) from a
        // dead-reckoning calibration capture (pyubx2 test data).
        {"CFG-MSG of 3 bytes", hex("B5 62 06 01 03 00 13 10 01 2E 99")},
        {"CFG-MSG empty", frame(0x06, 0x01, "")},
        {"MON-VER without a terminating zero", frame(0x0A, 0x04, std::string(40, 'A'))},
        {"MON-VER empty", frame(0x0A, 0x04, "")},
        {"ACK of 1 byte", frame(0x05, 0x01, hex("06"))},
        {"AID-ALP answer empty", frame(0x0B, 0x50, "")},
    };
    for (const auto &c : cases)
        EXPECT_NE(receive(c.frame), 0) << c.what;
    EXPECT_TRUE(odometer_calls().empty());
    EXPECT_FALSE(gps.ubx.rates.has_value());
    EXPECT_FALSE(gps.ubx.sw_version.has_value());
}

TEST_F(ubx_test, nav_odo_hands_trip_and_total_distance_to_the_filter)
{
    receive(nav_odo(1234, 0x89ABCDEF));
    // The real NAV-ODO of a pyubx2 capture: a receiver that has not moved.
    const std::string real = first_frame(test_capture("ubx/pygpsdata-ALL.log"), 0x01, 0x09);
    ASSERT_FALSE(real.empty());
    receive(real);
    EXPECT_EQ(odometer_calls(), (std::vector<std::pair<uint32_t, uint32_t>>{{1234, 0x89ABCDEF}, {0, 0}}));
}

TEST_F(ubx_test, cfg_msg_answers_are_stored_by_nmea_id)
{
    EXPECT_EQ(receive(frame(0x06, 0x01, hex("F0 03 00 07 00 00 00 00"))), 0);
    ASSERT_TRUE(gps.ubx.rates.has_value());
    EXPECT_EQ(hex_text(std::string((*gps.ubx.rates)[3].begin(), (*gps.ubx.rates)[3].end())), "F0 03 00 07");
    EXPECT_EQ((*gps.ubx.rates)[0][1], 0xFF) << "an id never answered";
    // Whatever the class byte says, ids below 16 land in the table; others do not.
    receive(frame(0x06, 0x01, hex("01 02 00 01")));
    EXPECT_EQ((*gps.ubx.rates)[2][0], 0x01);
    receive(frame(0x06, 0x01, hex("F0 10 00 09 00 00 00 00")));
    for (const auto &entry : *gps.ubx.rates)
        EXPECT_NE(entry[3], 9);
}

TEST_F(ubx_test, mon_ver_texts_come_from_a_real_answer)
{
    const std::string real = first_frame(test_capture("receivers/ublox8-uniqid-monhw.log"), 0x0A, 0x04);
    ASSERT_FALSE(real.empty());
    EXPECT_NE(receive(real), 0);
    EXPECT_EQ(gps.ubx.sw_version, "ROM CORE 3.01 (107888)");
    EXPECT_EQ(gps.ubx.hw_version, "00080000");
    EXPECT_EQ(gps.ubx.rom_version, "FWVER=SPG 3.01");
}

TEST_F(ubx_test, mon_ver_parts_are_read_only_when_present_and_terminated)
{
    const struct {
        const char *what;
        std::string payload;
        std::optional<std::string> sw, hw, rom;
    } cases[] = {
        {"software only", std::string("SW 1\0", 5) + std::string(25, '\0'), "SW 1", std::nullopt, std::nullopt},
        {"hardware text cut off", std::string("SW 2\0", 5) + std::string(25, '\0') + "0008", "SW 2", std::nullopt,
         std::nullopt},
        {"no extension", std::string("SW 3\0", 5) + std::string(25, '\0') + std::string("HW\0", 3) + std::string(7, '\0'),
         "SW 3", "HW", std::nullopt},
        {"control bytes", std::string("a\nb\x1b\0", 5) + std::string(25, '\0'), "a?b?", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        receive(frame(0x0A, 0x04, c.payload));
        EXPECT_EQ(gps.ubx.sw_version, c.sw) << c.what;
        EXPECT_EQ(gps.ubx.hw_version, c.hw) << c.what;
        EXPECT_EQ(gps.ubx.rom_version, c.rom) << c.what;
    }
}

TEST_F(ubx_test, every_frame_of_real_captures_is_examined_without_harm)
{
    // All the UBX in the captures at hand, through the engine one by one.
    int frames = 0;
    for (const char *name : {"ubx/pygpsdata-ALL.log", "ubx/pygpsdata-MON.log", "ubx/pygpsdata-CFG.log",
                             "receivers/ublox8-uniqid-monhw.log"}) {
        const std::string stream = test_capture(name);
        for (std::size_t at = stream.find("\xB5\x62"); at != std::string::npos; at = stream.find("\xB5\x62", at + 1)) {
            if (at + 8 > stream.size())
                break;
            const std::size_t n =
                static_cast<unsigned char>(stream[at + 4]) | static_cast<unsigned char>(stream[at + 5]) << 8;
            if (at + 8 + n > stream.size())
                continue;
            receive(stream.substr(at, 8 + n));
            ++frames;
        }
    }
    EXPECT_GT(frames, 100);
    EXPECT_TRUE(gps.ubx.sw_version.has_value());
    EXPECT_EQ(ubx_pending_count(&gps), 0u);
}

} // namespace
