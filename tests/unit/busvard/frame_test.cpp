// VIMCOM answer frames decoded into (attribute, value text), one frame at a time.
#include "busvard_message.h"
#include "helpers.h"
#include "vimcom_codes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using bvtest::frame;
using canbus::busvard;

namespace {

// One parameter row: the text handed to set_data and the attribute and value text that format must
// return for it.
struct decoded {
    std::string frame, attribute, value;
};

// Each frame gets a fresh busvard, so nothing kept from an earlier frame can change the result; a
// runtime_error from set_data escapes and fails the row.
std::pair<std::string, std::string> decode(const std::string &text)
{
    busvard m;
    m.set_data(text);
    return m.format();
}

// All four suites below feed their rows through this single test.
class frame_values : public testing::TestWithParam<decoded> {};

TEST_P(frame_values, decode_to_the_adapters_text)
{
    const auto &c = GetParam();
    // The pair returned by format is unpacked as (attribute, value), the order every row lists
    // them in.
    const auto [attribute, value] = decode(c.frame);
    EXPECT_EQ(attribute, c.attribute);
    EXPECT_EQ(value, c.value);
}

// Every value code with every named state and the fall-back text for the rest.
INSTANTIATE_TEST_SUITE_P(EveryCode, frame_values, testing::Values(
    decoded{frame({0x10, 0}), "ignition", "no key"},
    decoded{frame({0x10, 1}), "ignition", "key in lock"},
    decoded{frame({0x10, 2}), "ignition", "1st position"},
    decoded{frame({0x10, 3}), "ignition", "2nd position"},
    decoded{frame({0x10, 8}), "ignition", "2nd position"},
    decoded{frame({0x10, 4}), "ignition", "start engine"},
    decoded{frame({0x10, 16}), "ignition", "start engine"},
    decoded{frame({0x10, 5}), "ignition", "unknown key position: 5"},
    decoded{frame({0x10, 255}), "ignition", "unknown key position: 255"},
    decoded{frame({0x11, 0}), "gearshift", "P"},
    decoded{frame({0x11, 1}), "gearshift", "R"},
    decoded{frame({0x11, 2}), "gearshift", "N"},
    decoded{frame({0x11, 3}), "gearshift", "D"},
    decoded{frame({0x11, 4}), "gearshift", "S"},
    decoded{frame({0x11, 5}), "gearshift", "Tiptronik"},
    decoded{frame({0x11, 255}), "gearshift", "No gear"},
    decoded{frame({0x11, 6}), "gearshift", "unknown gear: 6"},
    decoded{frame({0x12, 0}), "illumination", "lights off"},
    decoded{frame({0x12, 1}), "illumination", "parking light"},
    decoded{frame({0x12, 2}), "illumination", "driving lights"},
    decoded{frame({0x12, 3}), "illumination", "headlights"},
    decoded{frame({0x12, 4}), "illumination", "unknown illumination: 4"},
    decoded{frame({0x13, 'W', 'V', 'W', 'Z', 'Z', 'Z', '1', 'J', 'Z', '3', 'W', '3', '8', '6', '7', '5', '2'}),
            "vin", "WVWZZZ1JZ3W386752"},
    decoded{frame({0x13}), "vin", ""},
    decoded{frame({0x18, 42}), "fuel", "42L"},
    decoded{frame({0x18, 0}), "fuel", "0L"},
    decoded{frame({0x17, 8, 0, 18}), "time", "08:00:18"},
    decoded{frame({0x17, 23, 59, 5}), "time", "23:59:05"},
    decoded{frame({0x1A, 5, 3, 20, 9}), "date", "05.03.209"},
    decoded{frame({0x1A, 31, 12, 20, 24}), "date", "31.12.2024"},
    decoded{frame({0xFF, 0x14}), "unknown", "Data not available: speed"},
    decoded{frame({0xFF, 0x1A}), "unknown", "Data not available: date"},
    decoded{frame({0xFF, 0x42}), "unknown", "Data not available: "},
    decoded{frame({0xFF, 0xFF}), "unknown", "Data not available: unknown"}));

// Number formats: a default-formatted double, six significant digits, unit glued on.
INSTANTIATE_TEST_SUITE_P(Numbers, frame_values, testing::Values(
    decoded{frame({0x14, 0x19, 0x40}), "speed", "50.5km/h"},
    decoded{frame({0x14, 0x00, 0x00}), "speed", "0km/h"},
    decoded{frame({0x14, 0x00, 0x01}), "speed", "0.0078125km/h"},
    decoded{frame({0x14, 0xFF, 0xFF}), "speed", "511.992km/h"},
    decoded{frame({0x15, 0x0B, 0xB8}), "rpm", "750RPM"},
    decoded{frame({0x15, 0x00, 0x03}), "rpm", "0.75RPM"},
    decoded{frame({0x15, 0xFF, 0xFF}), "rpm", "16383.8RPM"},
    decoded{frame({0x19, 0x00, 0xBC, 0x61, 0x4E}), "mileage", "123457km"},    // 123456.78
    decoded{frame({0x19, 0x00, 0x00, 0x04, 0xD2}), "mileage", "12.34km"},
    decoded{frame({0x19, 0xFF, 0xFF, 0xFF, 0x9C}), "mileage", "-1km"},       // signed
    decoded{frame({0x19, 0x7F, 0xFF, 0xFF, 0xFF}), "mileage", "2.14748e+07km"},
    decoded{frame({0x19, 0x05, 0xF5, 0xE1, 0x00}), "mileage", "1e+06km"}));

// Button bits, first byte then second, most significant bit first.
INSTANTIATE_TEST_SUITE_P(Buttons, frame_values, testing::Values(
    decoded{frame({0x16, 0x81, 0x00}), "buttons", "SKIP DOWN; VOLUME; "},
    decoded{frame({0x16, 0x00, 0x00}), "buttons", ""},
    decoded{frame({0x16, 0x40, 0x00}), "buttons", "SKIP IP; "},
    decoded{frame({0x16, 0x3E, 0x00}), "buttons", "SKIP; DOWN; UP; VOL-; VOL+; "},
    decoded{frame({0x16, 0x00, 0x80}), "buttons", "MENU BACK; "},
    decoded{frame({0x16, 0x00, 0x41}), "buttons", "MENU FORW; PTT; "},
    decoded{frame({0x16, 0x00, 0x3E}), "buttons", "MODE; MUTE; SOURCE; END CALL; ANSWER CALL; "},
    decoded{frame({0x16, 0x01, 0x01}), "buttons", "VOLUME; PTT; "},
    decoded{frame({0x16, 0xFF, 0xFF}),
            "buttons", "SKIP DOWN; SKIP IP; SKIP; DOWN; UP; VOL-; VOL+; VOLUME; "
                       "MENU BACK; MENU FORW; MODE; MUTE; SOURCE; END CALL; ANSWER CALL; PTT; "}));

// The frame itself: the 0x01-prefixed form, lower-case digits, short payloads, odd length.
INSTANTIATE_TEST_SUITE_P(Framing, frame_values, testing::Values(
    decoded{"\x02" "170800120D" "\x03", "time", "08:00:18"},
    decoded{"\x02" "170800120d" "\x03", "time", "08:00:18"},
    decoded{"170800120D", "time", "08:00:18"},                 // STX/ETX are optional
    decoded{frame({0x17, 8, 0, 18}, true), "time", "08:00:18"},
    // Position 1 is read in both forms: 0x01 0x10 0x02 gives b1 = 0x10, "start engine".
    decoded{frame({0x01, 0x10, 0x02}), "ignition", "start engine"},
    decoded{frame({0x01, 0x14, 0x19, 0x40}), "speed", "40.1953km/h"}, // b1 = 0x14, b2 = 0x19
    decoded{frame({0x14}), "speed", "0km/h"},                  // missing bytes read as 0
    decoded{frame({0x17, 8}), "time", "08:00:00"},
    decoded{"\x02" "170800120D7" "\x03", "time", "08:00:18"},   // odd last digit ignored
    decoded{"\x02" "1010" "\x03", "ignition", "no key"})); // code 0x10, checksum 0x10, no value

// Payload 17 08 00 12 XORs to 0x0D, so the correct checksum is 0D; with 0E the XOR over all five
// bytes is 0x0D ^ 0x0E = 0x03, and that is the value named in both the exception and the printed
// line.
TEST(frame_errors, checksum_failure_names_the_xor)
{
    // set_data also prints the failure, so standard output is captured here and compared after the
    // exception.
    bvtest::capture_cout out;
    busvard m;
    try {
        m.set_data("\x02" "170800120E" "\x03");
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "CRC failure, got 0x3");
    }
    EXPECT_EQ(out.str(), "CRC failure: 3\n");
}

// One changed hex digit changes one byte by a non-zero amount, so the XOR over payload and
// checksum can no longer be zero: 10 positions times 15 other digits gives 150 frames, and each
// must throw, including changes to the checksum digits themselves.
TEST(frame_errors, changing_any_one_digit_of_the_time_answer_fails_the_checksum)
{
    const std::string good = "170800120D";
    const std::string digits = "0123456789ABCDEF";
    // Keeps the 150 printed checksum failures out of the test log.
    bvtest::capture_cout out;
    for (std::size_t pos = 0; pos < good.size(); ++pos)
        for (char d : digits) {
            if (d == good[pos])
                continue;
            std::string bad = good;
            bad[pos] = d;
            busvard m;
            EXPECT_THROW(m.set_data("\x02" + bad + "\x03"), std::runtime_error) << bad;
        }
}

// A lone 0x01 is taken as the prefix with its missing code read as 0, and a single "7" is an odd
// trailing digit that is dropped, leaving no byte and so "Empty frame".
TEST(frame_errors, rejected_frames)
{
    struct bad {
        std::string frame, error;
    };
    const bad cases[] = {
        {frame({0x20, 1}), "Unknown VIMCOM cmd 32"},
        {frame({0x00}), "Unknown VIMCOM cmd 0"},
        {frame({0x01}), "Unknown VIMCOM cmd 0"},            // prefix without a code
        {frame({0x01, 0x42, 7}), "Unknown VIMCOM cmd 66"},
        {"\x02\x03", "Empty frame"},
        {"\x02" "7" "\x03", "Empty frame"},
        {"", "Empty frame"},
        {"\x02" "GG" "\x03", "Unknown VIMCOM cmd 0"},          // not hex: reads as 0
    };
    bvtest::capture_cout out;
    for (const auto &c : cases) {
        // A new message per case, so one rejected frame cannot leave state behind for the next.
        busvard m;
        try {
            m.set_data(c.frame);
            // ADD_FAILURE rather than FAIL, so the loop still checks the remaining cases after one
            // is wrongly accepted.
            ADD_FAILURE() << "accepted " << c.frame;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.frame;
        }
    }
}

TEST(frame_errors, a_pair_that_is_not_hex_reads_as_its_valid_leading_part)
{
    // "1G" reads as 0x01; with the checksum of 0x01 alone the frame is the "0x01, code 0"
    // form: it passes the checksum and fails on the unknown code 0.
    busvard m;
    try {
        // "01" is the checksum of the single byte 0x01, so 0x01 ^ 0x01 = 0 and the checksum
        // passes.
        m.set_data("\x02" "1G01" "\x03");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Unknown VIMCOM cmd 0");
    }
}

// vimcom_code_of maps an attribute name back to its code, giving -1 without an exact match.
TEST(value_table, reverse_lookup_and_number_format)
{
    EXPECT_EQ(canbus::vimcom_code_of("vin"), 0x13);
    EXPECT_EQ(canbus::vimcom_code_of("date"), 0x1A);
    EXPECT_EQ(canbus::vimcom_code_of("unknown"), 0xFF);
    EXPECT_EQ(canbus::vimcom_code_of("VIN"), -1); // exact: callers lower-case first
    EXPECT_EQ(canbus::vimcom_code_of("fms1"), -1);
    // Six significant digits: 123456.78 rounds to 123457, 999999.4 still fits as 999999, and
    // 1234567 needs seven digits, so it switches to exponent form 1.23457e+06.
    EXPECT_EQ(canbus::format_number(123456.78), "123457");
    EXPECT_EQ(canbus::format_number(50.5), "50.5");
    EXPECT_EQ(canbus::format_number(999999.4), "999999");
    EXPECT_EQ(canbus::format_number(1234567.0), "1.23457e+06");
}

} // namespace
