// What a modem answers to an AT command, and what the worker writes back to it: the
// answer's class follows its last deciding line whatever came before; a message text and
// a number that pass the filters carry nothing that could end or cancel the dialogue.
#include "fuzz_check.h"

#include "modem/at_modem.h"

#include <cctype>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in(data, size);
    const std::string answer = in.rest();
    const int result = at_classify(answer);
    FUZZ_CHECK(result == AT_OK || result == AT_PROMPT || result == AT_ERROR || result == AT_OTHER);
    // Nothing deciding in it: it is no answer we know.
    if (answer.find("OK") == std::string::npos && answer.find('>') == std::string::npos &&
        answer.find("ERROR") == std::string::npos)
        FUZZ_CHECK(result == AT_OTHER);
    // A deciding last line decides, whatever the modem said before it.
    FUZZ_CHECK(at_classify(answer + "\r\nOK\r\n") == AT_OK);
    FUZZ_CHECK(at_classify(answer + "\nERROR") == AT_ERROR);
    FUZZ_CHECK(at_classify(answer + "\r> ") == AT_PROMPT);
    // Lines that decide nothing change nothing after it.
    FUZZ_CHECK(at_classify(answer + "\r\n+CMTI: \"SM\",3\r\n") == result);

    // The text between the prompt and Ctrl-Z: no control byte but the line feed.
    const std::string clean = at_sms_clean_text(answer);
    FUZZ_CHECK(clean.size() <= answer.size());
    for (char c : clean) {
        const unsigned char u = static_cast<unsigned char>(c);
        FUZZ_CHECK(c == '\n' || (u >= 0x20 && u != 0x7F));
    }
    FUZZ_CHECK(at_sms_clean_text(clean) == clean);
    // A number that passes can stand between the quotes of "at+cmgs".
    if (at_phone_acceptable(answer)) {
        FUZZ_CHECK(!answer.empty());
        FUZZ_CHECK(fuzz_no_controls(answer));
        FUZZ_CHECK(answer.find('"') == std::string::npos && answer.find(';') == std::string::npos);
    }
    return 0;
}
