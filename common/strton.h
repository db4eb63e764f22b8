// Number reading as standard stream extraction does it, without the stream.
//
// strton: leading white space skipped, an optional sign, then digits of the base
// (std::dec or std::hex; hexadecimal also takes an optional "0x"/"0X"); reading stops at
// the first character that cannot belong to the number. Gives 0 when no number could be
// read or the value does not fit. strton2: hexadecimal for texts starting "0x"/"0X",
// decimal otherwise.
#pragma once

#include <charconv>
#include <cstdint>
#include <ios>
#include <limits>
#include <string>
#include <type_traits>

namespace strtools_detail {
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}

template <typename T>
T strton(const std::string &text, std::ios_base &(*base)(std::ios_base &) = std::dec)
{
    static_assert(std::is_integral_v<T>, "strton reads integers");
    const int radix = (base == static_cast<std::ios_base &(*)(std::ios_base &)>(std::hex)) ? 16
                    : (base == static_cast<std::ios_base &(*)(std::ios_base &)>(std::oct)) ? 8 : 10;
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end && strtools_detail::is_space(*p))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (radix == 16 && end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        const char d = p[2];
        if ((d >= '0' && d <= '9') || (d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F'))
            p += 2;
    }
    std::uintmax_t magnitude = 0;
    auto [last, ec] = std::from_chars(p, end, magnitude, radix);
    if (ec != std::errc() || last == p)
        return 0;
    using L = std::numeric_limits<T>;
    if (negative) {
        if constexpr (std::is_signed_v<T>) {
            if (magnitude > static_cast<std::uintmax_t>(L::max()) + 1u)
                return 0;
            return static_cast<T>(-static_cast<std::intmax_t>(magnitude - 1) - 1);
        } else {
            if (magnitude > L::max())
                return 0;
            return static_cast<T>(-static_cast<T>(magnitude)); // as unsigned extraction wraps
        }
    }
    if (magnitude > static_cast<std::uintmax_t>(L::max()))
        return 0;
    return static_cast<T>(magnitude);
}

template <typename T>
T strton2(const std::string &text)
{
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return strton<T>(text, std::hex);
    return strton<T>(text, std::dec);
}
