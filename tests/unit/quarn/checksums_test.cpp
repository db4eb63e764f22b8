// The integrity pieces the server checks: CRC-16/ARC, SHA-256, nonces and UUIDs.
#include "crc16.h"
#include "nonce.h"
#include "sha256.h"
#include "uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace {
// Matches `text` against a shape: 'h' lower hex digit, 'H' upper hex digit, others literal.
bool shaped(const std::string &text, const std::string &shape)
{
    // Strings of a different length never match, so a missing or extra character fails even where
    // the other characters agree.
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // 'h' accepts only 0–9 and a–f, 'H' accepts only 0–9 and A–F, and any other shape
        // character must match exactly; for example "4HHH" requires a literal 4 first.
        const bool ok = shape[i] == 'h'   ? (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))
                        : shape[i] == 'H' ? (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'))
                                          : c == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

// Builds a byte string from integers so that bytes such as 0x00 and 0xF2 can be written directly.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}
}

// "123456789" giving 0xBB3D is the standard CRC-16/ARC check value, and empty input gives the
// initial value 0.
TEST(crc16_arc, catalogue_values)
{
    const struct {
        std::string data;
        std::uint16_t crc;
    } cases[] = {
        {"123456789", 0xBB3D},
        {"", 0x0000},
        {bytes({0xF2, 0x01, 0x83}), 0xC2E1},
        {bytes({0x33, 0x22, 0x55, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}), 0xAE98},
        {bytes({0x92, 0x6B, 0x55}), 0xE24E},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0x9401},
    };
    for (const auto &c : cases)
        EXPECT_EQ(crc16(c.data), c.crc) << c.data;
}

TEST(crc16_arc, ends_at_the_first_nul_byte)
{
    EXPECT_EQ(crc16(bytes({0x0F, 0xAA, 0x00, 0x55})), crc16(bytes({0x0F, 0xAA})));
    EXPECT_NE(crc16(bytes({0x0F, 0xAA})), 0x0BE3); // the whole four bytes would give 0x0BE3
    // Input that starts with a NUL byte gives the same result as empty input.
    EXPECT_EQ(crc16(bytes({0x00, 0x00, 0x00, 0x00})), 0x0000);
}

// The hex form is zero-padded to four digits, as the empty case shows with "0000".
TEST(crc16_arc, hex_text_is_four_upper_case_digits)
{
    EXPECT_EQ(crc16_hex("123456789"), "BB3D");
    EXPECT_EQ(crc16_hex(""), "0000");
    EXPECT_EQ(crc16_hex(bytes({0xF2, 0x01, 0x83})), "C2E1");
}

// The million-byte case runs the compression function over many blocks, not just the one or two
// blocks of the short examples.
TEST(sha256, fips_examples)
{
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sha256_hex(c.first), c.second);
}

TEST(nonce, sixty_four_lower_hex_digits_fresh_each_time)
{
    const std::string a = make_nonce(), b = make_nonce();
    EXPECT_TRUE(shaped(a, std::string(64, 'h'))) << a;
    EXPECT_NE(a, b);
    // When the randomness source passed in cannot be read, the result is an empty string rather
    // than a weaker nonce.
    EXPECT_EQ(make_nonce("/nonexistent/random"), "");
}

TEST(uuid, random_version_four_upper_case_and_unique)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string u = new_uuid();
        // The shape puts the version digit 4 first in the third group. Character 19 opens the
        // fourth group, and the next check limits it to 8, 9, A or B.
        EXPECT_TRUE(shaped(u, "HHHHHHHH-HHHH-4HHH-HHHH-HHHHHHHHHHHH")) << u;
        EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos) << u; // RFC 4122 variant
        seen.insert(u);
    }
    // The set keeps only distinct values, so a size of 200 means no two of the 200 UUIDs were the
    // same.
    EXPECT_EQ(seen.size(), 200u);
}
