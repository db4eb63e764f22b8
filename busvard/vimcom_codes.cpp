/*
 * Turns VIMCOM answer payloads into readable text. vimcom_codes() maps each value code to an
 * attribute name and a formatter. Every formatter reads its bytes from index 1 on through b(),
 * which gives 0 past the end, so a short payload formats as zeros rather than failing.
 * vimcom_code_of() searches the same map by name, and not_available() looks it up itself to name
 * the code a device could not deliver.
 */
#include "vimcom_codes.h"

#include <cstdint>
#include <cstdio>
#include <sstream>

namespace canbus {

namespace {

// Zero-fills reads past the end, which is what lets every formatter accept a truncated payload.
unsigned b(const payload &p, std::size_t i) { return i < p.size() ? p[i] : 0u; }

std::string ignition(const payload &p)
{
    switch (b(p, 1)) {
    case 0: return "no key";
    case 1: return "key in lock";
    case 2: return "1st position";
    // Two raw values give each of these texts, so the text alone does not tell which byte arrived.
    case 3: case 8: return "2nd position";
    case 4: case 16: return "start engine";
    default: return "unknown key position: " + std::to_string(b(p, 1));
    }
}

std::string gearshift(const payload &p)
{
    switch (b(p, 1)) {
    case 0: return "P";
    case 1: return "R";
    case 2: return "N";
    case 3: return "D";
    case 4: return "S";
    case 5: return "Tiptronik";
    case 255: return "No gear";
    default: return "unknown gear: " + std::to_string(b(p, 1));
    }
}

std::string illumination(const payload &p)
{
    switch (b(p, 1)) {
    case 0: return "lights off";
    case 1: return "parking light";
    case 2: return "driving lights";
    case 3: return "headlights";
    default: return "unknown illumination: " + std::to_string(b(p, 1));
    }
}

std::string vin(const payload &p)
{
    // Byte 0 is skipped as in every formatter and the rest is taken verbatim, NULs included; a
    // payload of one byte or none gives "".
    return p.size() > 1 ? std::string(p.begin() + 1, p.end()) : std::string();
}

// A big-endian 16-bit value in 1/128 km/h: bytes 0x19, 0x00 give 6400 / 128 = 50, so the result is
// "50km/h".
std::string speed(const payload &p) { return format_number((b(p, 1) * 256 + b(p, 2)) / 128.0) + "km/h"; }

// A big-endian 16-bit value in quarter revolutions: bytes 0x0B, 0xB8 give 3000 / 4 = 750, so the
// result is "750RPM".
std::string rpm(const payload &p) { return format_number((b(p, 1) * 256 + b(p, 2)) / 4.0) + "RPM"; }

std::string buttons(const payload &p)
{
    static const char *const first[8] = {"SKIP DOWN; ", "SKIP IP; ", "SKIP; ", "DOWN; ",
                                         "UP; ", "VOL-; ", "VOL+; ", "VOLUME; "};
    static const char *const second[8] = {"MENU BACK; ", "MENU FORW; ", "MODE; ", "MUTE; ",
                                          "SOURCE; ", "END CALL; ", "ANSWER CALL; ", "PTT; "};
    std::string text;
    // Bit 7 maps to index 0, so names come out from the highest bit down; byte 1 = 0x09 (bits 3
    // and 0) gives "UP; VOLUME; ", and no set bits give "".
    for (int bit = 7; bit >= 0; --bit)
        if (b(p, 1) & (1u << bit))
            text += first[7 - bit];
    for (int bit = 7; bit >= 0; --bit)
        if (b(p, 2) & (1u << bit))
            text += second[7 - bit];
    return text;
}

std::string time_of_day(const payload &p)
{
    char text[16];
    // Each byte is at most 255, so three fields and two colons always fit the buffer; a value
    // above 99 only widens its field.
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", b(p, 1), b(p, 2), b(p, 3));
    return text;
}

std::string fuel(const payload &p) { return std::to_string(b(p, 1)) + "L"; }

std::string mileage(const payload &p)
{
    // Four bytes, big-endian, in units of 10 m: 0x00 0x01 0x86 0xA0 is 100000, which gives
    // "1000km".
    const auto raw = static_cast<std::int32_t>((b(p, 1) << 24) | (b(p, 2) << 16) | (b(p, 3) << 8) | b(p, 4));
    return format_number(raw / 100.0) + "km";
}

std::string date(const payload &p)
{
    // The year travels as two bytes (century, year) written one after the other.
    char text[24];
    std::snprintf(text, sizeof text, "%02u.%02u.%u%u", b(p, 1), b(p, 2), b(p, 3), b(p, 4));
    return text;
}

std::string not_available(const payload &p)
{
    const auto &codes = vimcom_codes();
    const auto it = codes.find(static_cast<int>(b(p, 1)));
    // Byte 1 names the code that was not available; a code missing from the table leaves only the
    // prefix.
    return "Data not available: " + (it == codes.end() ? std::string() : it->second.name);
}

} // namespace

std::string format_number(double value)
{
    std::ostringstream out;
    // The classic locale keeps '.' as the decimal point and adds no digit grouping whatever the
    // global locale is, so 12.5 always prints as "12.5".
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

const std::map<int, vimcom_code> &vimcom_codes()
{
    // A function-local static is built once, on the first call and thread-safely. std::map
    // iterates in ascending code order, which decides the entry vimcom_code_of() meets first.
    static const std::map<int, vimcom_code> codes = {
        {0x10, {"ignition", ignition}},
        {0x11, {"gearshift", gearshift}},
        {0x12, {"illumination", illumination}},
        {0x13, {"vin", vin}},
        {0x14, {"speed", speed}},
        {0x15, {"rpm", rpm}},
        {0x16, {"buttons", buttons}},
        {0x17, {"time", time_of_day}},
        {0x18, {"fuel", fuel}},
        {0x19, {"mileage", mileage}},
        {0x1A, {"date", date}},
        {0xFF, {"unknown", not_available}},
    };
    return codes;
}

int vimcom_code_of(const std::string &name)
{
    // Linear scan in ascending code order; the first exact, case-sensitive match wins.
    for (const auto &[code, entry] : vimcom_codes())
        if (entry.name == name)
            return code;
    return -1;
}

} // namespace canbus
