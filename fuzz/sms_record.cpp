// A received text message as the worker hands it over (one 244-byte record) and what the
// daemon makes of its sender and text: the sender normalised either way, the text
// underscored for the command-word match.
#include "fuzz_check.h"

#include "modem/modem_types.h"
#include "modem/sms_text.h"

#include <cctype>
#include <cstring>

namespace {

bool digits_only(const std::string &s)
{
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool international(const std::string &s)
{
    return s.size() == 12 && s[0] == '+' && digits_only(s.substr(1));
}

// A fixed-size field of the record as the daemon reads it: up to its first NUL, never
// past its end.
std::string field(const char *bytes, std::size_t size)
{
    return std::string(bytes, strnlen(bytes, size - 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < sizeof(sms_message))
        return 0;
    sms_message record;
    std::memcpy(&record, data, sizeof record);
    const std::string phone = field(record.phone, sizeof record.phone);
    const std::string text = field(record.text, sizeof record.text);
    FUZZ_CHECK(phone.size() <= 34 && text.size() <= 199);

    // Without as_text: the sender as it is when it is a number, else its character codes.
    const std::string number = gpio_sms_normalise_sender(phone, false);
    if (international(phone) || digits_only(phone)) {
        FUZZ_CHECK(number == phone);
    } else {
        FUZZ_CHECK(digits_only(number));
        FUZZ_CHECK(number.size() <= 62); // stops once 60 digits are written
        // Encoding is decimal codes: each byte adds one to three digits.
        FUZZ_CHECK(number.size() >= std::min<std::size_t>(phone.size(), 60));
    }
    // With as_text: digits are decoded into a short name, everything else stays.
    const std::string name = gpio_sms_normalise_sender(phone, true);
    if (international(phone)) {
        FUZZ_CHECK(name == phone);
    } else if (digits_only(phone)) {
        FUZZ_CHECK(name.size() <= 31);
        FUZZ_CHECK(name.size() <= phone.size());
        FUZZ_CHECK(name.find('\0') == std::string::npos);
        // The name goes to the log and the command's environment: no control byte.
        FUZZ_CHECK(fuzz_no_controls(name));
    } else {
        FUZZ_CHECK(name == phone);
    }

    // Underscoring keeps every byte but white space, and leaves none.
    const std::string under = gpio_sms_underscored(text);
    FUZZ_CHECK(under.size() == text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool white = std::isspace(static_cast<unsigned char>(text[i])) != 0;
        FUZZ_CHECK(white ? under[i] == '_' : under[i] == text[i]);
    }
    // A command word matches the text it begins, whatever its template part.
    const std::size_t cut = static_cast<unsigned char>(record.pad) % (under.size() + 1);
    FUZZ_CHECK(gpio_sms_word_matches(under.substr(0, cut) + "%1", under));
    FUZZ_CHECK(gpio_sms_word_matches(under.substr(0, cut), under));
    if (under.find('%') == std::string::npos)
        FUZZ_CHECK(!gpio_sms_word_matches(under + "x", under));
    return 0;
}
