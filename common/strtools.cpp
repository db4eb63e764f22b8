/*
 * Small string helpers that edit in place or return copies. The two wildcard comparisons share
 * byte_at(), which reads positions past the end as 0, so strings of any length are compared over
 * exactly `count` positions.
 */
#include "strtools.h"

#include <cctype>
#include <cstdio>

void skipwhite(std::string &s)
{
    // Only ' ' counts as white space here; an all-space or empty string becomes "".
    const std::string::size_type first = s.find_first_not_of(' ');
    if (first == std::string::npos) {
        s.clear();
        return;
    }
    s.erase(s.find_last_not_of(' ') + 1);
    s.erase(0, first);
}

void chop(std::string &s, int count)
{
    if (count <= 0)
        return;
    const auto n = static_cast<std::string::size_type>(count);
    // "abcdef" with count 2 gives "abcd"; a count of 10 empties it.
    s.erase(n >= s.size() ? 0 : s.size() - n);
}

void chopcrlf(std::string &s)
{
    const std::string::size_type last = s.find_last_not_of("\r\n");
    s.erase(last == std::string::npos ? 0 : last + 1);
}

std::string nocontrols(std::string s, char with)
{
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = with;
    return s;
}

std::string mytolower(const std::string &s)
{
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string hexdump(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        // High nibble first: byte 0xb5 gives "b5 ".
        out += digits[c >> 4];
        out += digits[c & 0x0f];
        out += ' ';
    }
    return out;
}

namespace {

unsigned char byte_at(const std::string &s, unsigned i)
{
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

int lower(unsigned char c) { return std::tolower(c); }

} // namespace

int strncasecmpwld(const std::string &pattern, const std::string &text, unsigned count, int trace)
{
    int result = 0;
    unsigned i = 0;
    for (; i < count; ++i) {
        const unsigned char p = byte_at(pattern, i);
        const unsigned char t = byte_at(text, i);
        if (trace)
            std::printf("    CMP: <%c> (0x%02x) <-> <%c> (0x%02x)\n", p, p, t, t);
        // Pattern "A?c" against "abd" with count 3 first differs at position 3, where 'c' < 'd',
        // giving -3. "ab" against "abc" also gives -3, because the missing byte reads as 0.
        if (p == '?' || t == '?' || lower(p) == lower(t))
            continue;
        result = lower(p) < lower(t) ? -static_cast<int>(i + 1) : static_cast<int>(i + 1);
        if (trace)
            std::printf("    RET: %d: %02x, %02x\n", result, lower(p), lower(t));
        break;
    }
    // `i` equals `count` when no difference was found.
    if (trace)
        std::printf("    RET(%u): %d: %02x, %02x\n", i, result, lower(byte_at(pattern, i)),
                    lower(byte_at(text, i)));
    return result;
}

int strncmpwld(const std::string &pattern, const std::string &text, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        const unsigned char p = byte_at(pattern, i);
        const unsigned char t = byte_at(text, i);
        if (p == '?' || t == '?' || p == t)
            continue;
        // Bytes compare exactly here, so "A" against "a" gives -1.
        return p < t ? -static_cast<int>(i + 1) : static_cast<int>(i + 1);
    }
    return 0;
}
