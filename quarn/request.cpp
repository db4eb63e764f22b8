/*
 * Validates a request frame from the tracking server layer by layer and then acts on it. The outer
 * MS frame is checked first, by its declared hex length and a CRC over the hex. The hex is then
 * decoded into an air frame, whose header and payload CRC are checked in turn. Finally STX/ETX are
 * stripped and the record is split into an EOT head and an optional command. The result is -1 for
 * an immediate position request, 0 for an applied interval and 1 for anything refused.
 * request_answer turns that result into no reply, MA or MN.
 */
#include "request.h"

#include "config.h"
#include "crc16.h"
#include "frames.h"
#include "log.h"

#include <strtools.h>

#include <syslog.h>

#include <cctype>
#include <limits>
#include <vector>

namespace {

const std::string stx = "\x02", etx = "\x03", eot = "\x04";

std::string part(const std::string &s, std::size_t from, std::size_t count = std::string::npos)
{
    // A start past the end gives an empty text instead of the out_of_range that substr would
    // throw.
    return from >= s.size() ? std::string() : s.substr(from, count);
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// False when the text is not whole pairs of hexadecimal digits.
bool from_hex(const std::string &hex, std::string &bytes)
{
    // Odd lengths are refused before bytes is touched.
    if (hex.size() % 2)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

int hex_field(const std::string &s, std::size_t from, std::size_t count)
{
    // Reads count characters starting at from as hexadecimal.
    return strton<int>(part(s, from, count), std::hex);
}

// Splits "crc at the end" off a text: the last four characters.
void split_crc(const std::string &s, std::string &text, std::string &crc)
{
    // A text shorter than four characters becomes all CRC with an empty text: "AB" gives text ""
    // and crc "AB".
    const std::size_t cut = s.size() < 4 ? 0 : s.size() - 4;
    text = s.substr(0, cut);
    crc = s.substr(cut);
}

// The value of a set-interval command: an optional sign and decimal digits only, within
// the range of int; a negative number means 0 (report at every tick), as in the
// configuration file. An empty value, trailing text or a number too large for int is
// refused: the server would otherwise change the interval to 0 by mistake.
bool interval_value(const std::string &text, int &seconds)
{
    // digits starts past a leading sign, so "+" alone or an empty text is refused by the next
    // check.
    std::size_t digits = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
    if (digits == text.size())
        return false;
    for (std::size_t i = digits; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    long long value = 0;
    for (std::size_t i = digits; i < text.size(); ++i) {
        value = value * 10 + (text[i] - '0');
        // The bound is INT_MAX + 1 so that "-2147483648" still parses; "2147483648" passes here
        // but fails the positive check below.
        if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1)
            return false;
    }
    if (text[0] == '-')
        value = -value;
    if (value > std::numeric_limits<int>::max())
        return false;
    // "-5" gives 0 and "+30" gives 30.
    seconds = value < 0 ? 0 : static_cast<int>(value);
    return true;
}

int run_command(const std::vector<std::string> &sections, int &interval)
{
    std::vector<std::string> command;
    // The command is the record part after '@', split at EOT into code and value.
    if (sections.size() >= 2)
        tokenize(sections[1], command, eot);
    if (command.empty()) {
        qlog(LOG_WARNING, "MSG_REQ: command missing\n");
        return 1;
    }
    if (strton<int>(command[0], std::dec) != 10) {
        qlog(LOG_WARNING, "MSG_REQ: command '%s' not supported yet\n", nocontrols(command[0]).c_str());
        return 1;
    }
    if (command.size() < 2) {
        qlog(LOG_WARNING, "MSG_REQ: command value missing\n");
        return 1;
    }
    int seconds = 0;
    if (!interval_value(command[1], seconds)) {
        qlog(LOG_WARNING, "MSG_REQ: interval value '%s' invalid\n", nocontrols(command[1]).c_str());
        return 1;
    }
    qlog(LOG_INFO, "Setting interval to %s\n", nocontrols(command[1]).c_str());
    interval = seconds;
    return 0;
}

} // namespace

int check_server_request(const std::string &whole, const std::string &id, bool &immediate, int &interval)
{
    std::vector<std::string> items, parts;
    tokenize(whole, items, ",");
    tokenize(whole, parts, "@");
    // The outer length is the 8 hex digits that follow the 3 head bytes and "MS" in the first
    // comma item. For example, a 40-byte air message is declared as "00000050".
    const int declared = hex_field(items.empty() ? std::string() : items[0], 5, 8);
    if (parts.size() < 2) {
        qlog(LOG_WARNING, "MSG_REQ: message has no payload\n");
        return 1;
    }

    std::string hex, crc;
    split_crc(parts[1], hex, crc);
    if (static_cast<long long>(hex.size()) != declared) {
        qlog(LOG_WARNING, "MSG_REQ: length mismatch: %d != %d\n", declared, static_cast<int>(hex.size()));
        return 1;
    }
    const std::string computed = crc16_hex(hex);
    // The received CRC is upper-cased first, so lower-case digits from the server also match.
    if (upper(crc) != computed) {
        qlog(LOG_WARNING, "MSG_REQ: CRC mismatch: %s != %s\n", nocontrols(crc).c_str(), computed.c_str());
        return 1;
    }
    std::string air;
    if (!from_hex(hex, air)) {
        qlog(LOG_WARNING, "MSG_REQ: hex text invalid\n");
        return 1;
    }
    if (air.compare(0, 4, vesko_head + "2") != 0) {
        qlog(LOG_WARNING, "Unknown message type received\n");
        return 1;
    }

    // Fields follow the 3 head bytes, "2" and the 2-digit sequence: length at 6, offset at 10,
    // total at 14, data from 18.
    const int length = hex_field(air, 6, 4), offset = hex_field(air, 10, 4), total = hex_field(air, 14, 4);
    const std::string data = part(air, 18);
    if (length != total) {
        qlog(LOG_WARNING, "MSG_REQ: splitted messages not yet supported: len = %d, total = %d\n", length, total);
        return 1;
    }
    if (offset != 0) {
        qlog(LOG_WARNING, "MSG_REQ: offset > 0: %d\n", offset);
        return 1;
    }
    // data must be the record plus its four CRC digits.
    if (static_cast<long long>(length) + 4 != static_cast<long long>(data.size())) {
        qlog(LOG_WARNING, "MSG_REQ: vesko air payload length mismatch: hdr says %d, payload is %d\n", length + 4,
             static_cast<int>(data.size()));
        return 1;
    }
    std::string record, payload_crc;
    split_crc(data, record, payload_crc);
    const std::string payload_computed = crc16_hex(record);
    if (upper(payload_crc) != payload_computed) {
        qlog(LOG_DEBUG, "MSG_REQ: payload CRC mismatch: %s != %s\n", nocontrols(payload_crc).c_str(), payload_computed.c_str());
        return 1;
    }

    if (record.size() < 2 || record.front() != stx[0] || record.back() != etx[0]) {
        qlog(LOG_WARNING, "MSG_REQ: payload framing missing\n");
        return 1;
    }
    record = record.substr(1, record.size() - 2);
    std::vector<std::string> sections, head;
    tokenize(record, sections, "@");
    // At most two sections are allowed: the head and one command.
    if (sections.size() >= 3) {
        qlog(LOG_DEBUG, "MSG_REQ: too many msg parts: %d\n", static_cast<int>(sections.size()));
        return 1;
    }
    if (!sections.empty())
        tokenize(sections[0], head, eot);
    // The first head item must be our id and the second the function code, read as hex.
    if (head.size() != 4) {
        qlog(LOG_WARNING, "MSG_REQ: payload has %d parts, expected 4\n", static_cast<int>(head.size()));
        return 1;
    }
    if (head[0] != id) {
        qlog(LOG_DEBUG, "MSG_REQ: IMEI mismatch, got %s, expected %s\n", nocontrols(head[0]).c_str(), id.c_str());
        return 1;
    }
    switch (strton<int>(head[1], std::hex)) {
    case 0x8001:
        // -1 tells the caller to send a position at once; request_answer sends no reply for it.
        immediate = true;
        return -1;
    case 0x8301:
        return run_command(sections, interval);
    default:
        qlog(LOG_WARNING, "MSG_REQ: FUNC code %s not supported yet\n", nocontrols(head[1]).c_str());
        return 1;
    }
}

std::string request_answer(const std::string &whole, int result)
{
    if (result < 0)
        return {};
    std::vector<std::string> parts;
    tokenize(whole, parts, "@");
    // The text before the first '@', without the "MS" prefix, is echoed back. For example,
    // H"MS00000050,uuid,0" leaves "00000050,uuid,0".
    std::string rest = parts.empty() ? std::string() : parts[0];
    if (rest.compare(0, 5, vesko_head + "MS") == 0)
        rest.erase(0, 5);
    else if (rest.compare(0, 2, "MS") == 0)
        rest.erase(0, 2);
    // 0 means the request was applied and is acknowledged with MA; every refusal gets MN.
    if (result == 0)
        return vesko_head + "MA" + rest + "@";
    std::string answer = vesko_head + "MN" + rest + "@";
    if (answer.size() > 1023)
        answer.resize(1023); // formatted into a 1 KB buffer
    return answer;
}
