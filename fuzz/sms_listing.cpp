// The "+CMGL" listing of received messages as the modem answers "at+cmgl": a listing
// built from known entries parses back into exactly those entries; any answer gives
// entries within their bounds, senders of harmless characters only, no index twice.
#include "fuzz_check.h"

#include "modem/sms_worker.h"

#include <cctype>
#include <set>

namespace {

bool harmless_sender(const std::string &s)
{
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!(c == '+' || c == ' ' || (u < 0x80 && std::isalnum(u))))
            return false;
    }
    return true;
}

void check_bounds(const std::vector<sms_listed> &entries, const std::string &answer)
{
    std::set<int> indices;
    for (const sms_listed &e : entries) {
        FUZZ_CHECK(e.sender.size() <= 34 && harmless_sender(e.sender));
        FUZZ_CHECK(e.text.size() <= 199);
        FUZZ_CHECK(indices.insert(e.index).second);
    }
    std::size_t headers = 0;
    for (std::size_t at = answer.find("+CMGL:"); at != std::string::npos; at = answer.find("+CMGL:", at + 1))
        ++headers;
    FUZZ_CHECK(entries.size() <= headers);
    if (answer.find("\r\n\r\nOK") == std::string::npos)
        FUZZ_CHECK(entries.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in(data, size);
    if (in.byte() & 1) {
        // Any answer at all.
        const std::string answer = in.rest();
        check_bounds(sms_parse_listing(answer), answer);
        return 0;
    }
    // A listing of well-formed entries: distinct indices, plain senders, one-line texts.
    std::vector<sms_listed> entries;
    std::set<int> used;
    std::string answer = in.piece(8) + "\r\n"; // the echo of the command, or noise
    if (answer.find("+CMGL:") != std::string::npos || answer.find("\r\n\r\nOK") != std::string::npos)
        answer = "at+cmgl=\"ALL\"\r\r\n";
    while (in.left() > 0 && entries.size() < 20) {
        sms_listed e;
        e.index = in.byte() | in.byte() << 8;
        for (char c : in.piece(34)) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (c == '+' || (u < 0x80 && std::isalnum(u)))
                e.sender.push_back(c);
        }
        for (char c : in.piece(199)) {
            const unsigned char u = static_cast<unsigned char>(c);
            e.text.push_back(u >= 0x20 && u != 0x7F ? c : '.');
        }
        if (e.text.compare(0, 6, "+CMGL:") == 0)
            e.text[0] = '-'; // a text line starting so is the next entry's head
        if (!used.insert(e.index).second)
            continue;
        answer += "+CMGL: " + std::to_string(e.index) + ",\"REC UNREAD\",\"" + e.sender + "\",,\"24/01/02,10:11:12+04\"\r\n" +
                   e.text + "\r\n";
        entries.push_back(std::move(e));
    }
    answer += "\r\nOK\r\n";
    const std::vector<sms_listed> parsed = sms_parse_listing(answer);
    check_bounds(parsed, answer);
    FUZZ_CHECK(parsed.size() == entries.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        FUZZ_CHECK(parsed[i].index == entries[i].index);
        FUZZ_CHECK(parsed[i].sender == entries[i].sender);
        FUZZ_CHECK(parsed[i].text == entries[i].text);
    }
    return 0;
}
