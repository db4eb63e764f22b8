// String tools: splitting, trimming, wildcard compares and number reading on byte strings.
#include "strtools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Collects tokenize's pieces in a fresh vector for comparison.
std::vector<std::string> split(const std::string &text, const std::string &delims)
{
    std::vector<std::string> out;
    tokenize(text, out, delims);
    return out;
}

struct split_case {
    std::string text, delims;
    std::vector<std::string> pieces;
};

TEST(tokenize, table)
{
    // Blanks (space, tab, newline) are stripped from each piece's ends, and a piece left blank is
    // dropped. An empty piece survives only between two others, as in a,,b, while leading,
    // trailing and all-empty runs vanish.
    const split_case cases[] = {
        {"", ",", {}},
        {",,,", ",", {}},
        {"a,,b", ",", {"a", "", "b"}},
        {",a", ",", {"a"}},
        {"a,", ",", {"a"}},
        {" a ; ;b;;c;", ";", {"a", "b", "", "c"}},
        {"k=v,w;x:y", "=,;:", {"k", "v", "w", "x", "y"}},
        {" \t\n", ",", {}},                       // only blanks: nothing
        {"a, \t ,b", ",", {"a", "b"}},             // a blank piece is dropped, not empty
        {"\ta b\n", ",", {"a b"}},                 // inner blank kept, ends stripped
        {"a\rb", ",", {"a\rb"}},                   // CR is not a blank here
        {"a\0b,c"s, ",", {"a\0b"s, "c"}},          // NUL is an ordinary byte
        {"\xb5\x62,\xff"s, ",", {"\xb5\x62"s, "\xff"s}},
        {"a\0b"s, "\0"s, {"a", "b"}},              // NUL as a delimiter
        {"abc", "", {"abc"}},                      // no delimiters at all
    };
    for (const auto &c : cases)
        EXPECT_EQ(split(c.text, c.delims), c.pieces) << "text: " << c.text;
}

TEST(tokenize, appends_without_clearing)
{
    std::vector<std::string> out{"x"};
    tokenize("a,b", out, ",");
    EXPECT_EQ(out, (std::vector<std::string>{"x", "a", "b"}));
}

TEST(trim, skipwhite_chop_chopcrlf)
{
    struct {
        std::string in, out;
    } white[] = {{"  a b  ", "a b"}, {"   ", ""}, {"", ""}, {"\ta\t", "\ta\t"}, {" \0 "s, "\0"s}};
    for (auto &c : white) {
        std::string s = c.in;
        skipwhite(s);
        EXPECT_EQ(s, c.out);
    }

    struct {
        std::string in;
        int n;
        std::string out;
    } chops[] = {{"abcd", 2, "ab"}, {"ab", 5, ""}, {"", 1, ""}, {"ab", 0, "ab"}, {"ab", -3, "ab"}};
    for (auto &c : chops) {
        std::string s = c.in;
        chop(s, c.n);
        EXPECT_EQ(s, c.out);
    }

    struct {
        std::string in, out;
    } crlf[] = {{"abc\r\n\r\n", "abc"}, {"\n\r\n", ""}, {"a\rb\n", "a\rb"}, {"abc", "abc"}, {"", ""}};
    for (auto &c : crlf) {
        std::string s = c.in;
        chopcrlf(s);
        EXPECT_EQ(s, c.out);
    }
}

TEST(convert, lower_and_hexdump)
{
    EXPECT_EQ(mytolower("$GPRMC,A\xc4"s), "$gprmc,a\xc4"s); // bytes >= 0x80 untouched in the C locale
    EXPECT_EQ(mytolower("A\0B"s), "a\0b"s);
    // Each byte becomes two lowercase hex digits and a space.
    EXPECT_EQ(hexdump("\xb5\x62"s), "b5 62 ");
    EXPECT_EQ(hexdump("\0\xff"s), "00 ff ");
    EXPECT_EQ(hexdump(""), "");
}

TEST(convert, nocontrols_replaces_every_control_byte_and_nothing_else)
{
    // Bytes below 0x20 and 0x7f become '?' or the given character; printable ASCII and bytes from
    // 0x80 on stay.
    EXPECT_EQ(nocontrols("X\nadd_connection\r\0\x1b[2J\t\x7f"s), "X?add_connection???[2J??");
    EXPECT_EQ(nocontrols("a\x1f\x20\x7e\x80\xff"s, '_'), "a_ \x7e\x80\xff"s); // 0x20..0x7e and 8-bit stay
    EXPECT_EQ(nocontrols(""), "");
}

struct wild_case {
    std::string pattern, text;
    unsigned count;
    // The expected results with and without case folding, comparing count bytes.
    int nocase, exact;
};

TEST(wildcard, table)
{
    // The result is the 1-based position of the first mismatch, negative when the pattern byte is
    // smaller: "$GPGGA" against "$GPRMC" differs at position 4 with G < R, giving -4. A '?' on
    // either side matches any byte, and a count of 0 gives 0.
    const wild_case cases[] = {
        {"$G?RMC", "$gpRMC,123", 6, 0, -2},  // exact: 'G' < 'g' at position 2
        {"$G?RMC", "$GPGGA", 6, 4, 4},       // 'r' sorts after 'g'
        {"$GPGGA", "$GPRMC", 6, -4, -4},
        {"abc", "x", 3, -1, -1},
        {"x", "abc", 3, 1, 1},
        {"a?c", "abc", 3, 0, 0},
        {"abc", "a?c", 3, 0, 0},             // "?" in the text matches too
        {"abc", "ab", 3, 3, 3},              // past the end reads as 0
        {"ab", "abc", 3, -3, -3},
        {"ab", "abc", 2, 0, 0},
        {"", "", 4, 0, 0},
        {"abc", "xyz", 0, 0, 0},
        {"\xb5"s, "\x62"s, 1, 1, 1},         // unsigned comparison
        {"a\0c"s, "a\0c"s, 3, 0, 0},
        {"a\0c"s, "a\0d"s, 3, -3, -3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(strncasecmpwld(c.pattern, c.text, c.count, 0), c.nocase) << c.pattern << " / " << c.text;
        EXPECT_EQ(strncmpwld(c.pattern, c.text, c.count), c.exact) << c.pattern << " / " << c.text;
    }
}

TEST(wildcard, trace_writes_each_step)
{
    testing::internal::CaptureStdout();
    // With trace set, each compared pair is printed. In case-folding mode X is compared as x, so
    // the return lines show 78 and 79, the lowered bytes, and -2 for the second position.
    EXPECT_EQ(strncasecmpwld("aX", "ay", 2, 1), -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "    CMP: <a> (0x61) <-> <a> (0x61)\n"
              "    CMP: <X> (0x58) <-> <y> (0x79)\n"
              "    RET: -2: 78, 79\n"
              "    RET(1): -2: 78, 79\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(strncasecmpwld("a", "A", 1, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "    CMP: <a> (0x61) <-> <A> (0x41)\n"
              "    RET(1): 0: 00, 00\n");
}

TEST(numbers, table)
{
    struct {
        std::string text;
        bool hex;
        int value;
    } cases[] = {
        {"12abc", false, 12}, {"abc", false, 0}, {" 7", false, 7}, {"\t\n-42", false, -42},
        {"+5", false, 5}, {"", false, 0}, {"-", false, 0}, {"2147483647", false, 2147483647},
        {"-2147483648", false, -2147483647 - 1}, {"2147483648", false, 0}, {"99999999999999999999999", false, 0},
        {"1F", true, 31}, {"0x1F", true, 31}, {"0X1f", true, 31}, {"-0x10", true, -16}, {"0x", true, 0},
        {"zz", true, 0}, {"1\0002"s, false, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(strton<int>(c.text, c.hex ? std::hex : std::dec), c.value) << c.text;

    // strton2 reads 0x or 0X as hex and anything else as decimal, so "010" is 10, not octal 8.
    EXPECT_EQ(strton2<int>("0x1F"), 31);
    EXPECT_EQ(strton2<int>("0X1f"), 31);
    EXPECT_EQ(strton2<int>("010"), 10);
    EXPECT_EQ(strton2<int>("x1"), 0);
    EXPECT_EQ(strton2<int>(""), 0);
}

TEST(numbers, never_throw_on_any_byte)
{
    std::string s;
    // Every byte value, repeated three times, goes through the number, split and compare
    // functions, and serves as its own delimiter.
    for (int i = 0; i < 256; ++i) {
        s.assign(3, static_cast<char>(i));
        EXPECT_NO_THROW({
            strton<int>(s, std::hex);
            strton2<int>(s);
            std::vector<std::string> v;
            tokenize(s, v, s.substr(0, 1));
            strncasecmpwld(s, s + s, 9, 0);
        });
    }
}

} // namespace
