// Sender numbers, command words and command templates of text messages.
#include "modem/sms_text.h"

#include <cctype>
#include <cstdio>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool digits_only(const std::string &s)
{
    for (char c : s)
        if (!is_digit(c))
            return false;
    return true;
}

bool international(const std::string &s)
{
    // Exactly 12 characters, a '+' and then 11 digits; any other length goes on to the other
    // rules.
    return s.size() == 12 && s[0] == '+' && digits_only(s.substr(1));
}

// Networks hand an alphanumeric sender ("MyBank") over as its character codes.
std::string decode(const std::string &digits)
{
    std::string text;
    std::size_t i = 0;
    // The cap of 31 characters is checked before each group, so a longer digit string is cut off
    // there.
    while (i < digits.size() && text.size() < 31) {
        // Codes 100 to 199 take three digits and begin with '1', other codes take two: "10065"
        // splits into 100 and 65.
        const std::size_t width = digits[i] == '1' ? 3 : 2;
        int code = 0;
        for (std::size_t k = 0; k < width && i < digits.size(); ++k, ++i)
            code = code * 10 + (digits[i] - '0');
        if (code == 0)
            break; // the end of a C string: nothing after it is seen
        // A short last group ("...10", "...13") or a two-digit code below 10 would put a
        // line end or another control byte into a name that goes to the log and the
        // command's environment: it shows as '?'.
        text.push_back(code < 0x20 || code == 0x7F ? '?' : static_cast<char>(code));
    }
    return text;
}

std::string encode(const std::string &name)
{
    std::string digits;
    for (unsigned char c : name) {
        // The limit is checked before a character is added, so the result can pass 60: after 59
        // digits a three-digit code makes 62.
        if (digits.size() >= 60)
            break;
        digits += std::to_string(c);
    }
    return digits;
}

} // namespace

std::string gpio_sms_normalise_sender(const std::string &sender, bool as_text)
{
    if (international(sender))
        return sender;
    // An empty sender counts as digits only, so it comes back empty either way.
    if (as_text)
        return digits_only(sender) ? decode(sender) : sender;
    return digits_only(sender) ? sender : encode(sender);
}

std::string gpio_sms_underscored(const std::string &text)
{
    std::string copy = text;
    for (char &c : copy)
        if (std::isspace(static_cast<unsigned char>(c)))
            c = '_';
    return copy;
}

bool gpio_sms_word_matches(const std::string &word, const std::string &underscored)
{
    // With no '%' the prefix is the whole word, and an empty prefix matches every text. The text
    // has no white space left, so a blank in the prefix never matches.
    const std::string prefix = word.substr(0, word.find('%'));
    return underscored.compare(0, prefix.size(), prefix) == 0;
}

std::string gpio_shell_quote(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word) {
        // A quote closes the quoted word, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

std::string gpio_sms_expand(const std::string &word, const std::string &command, const std::string &text)
{
    std::size_t start = 0;
    // Skips what the text shares with the word, up to where they differ: word "set%" and text "set
    // 5 6" leave the arguments "5 6".
    while (start < text.size() && start < word.size() && text[start] == word[start])
        ++start;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
        ++start;
    const std::string arguments = text.substr(start);

    std::vector<std::string> words;
    // Splits on single spaces into at most nine words. The ninth ends at its next blank, and
    // anything after it reaches only %@. Two blanks in a row give an empty word, which adds
    // nothing.
    for (std::size_t from = 0; words.size() < 9;) {
        const std::size_t blank = arguments.find(' ', from);
        words.push_back(arguments.substr(from, blank == std::string::npos ? std::string::npos : blank - from));
        if (blank == std::string::npos)
            break;
        from = blank + 1;
    }
    if (arguments.empty())
        words.clear();

    auto insert = [](std::string &line, const std::string &piece) {
        if (!piece.empty()) // a missing word adds no argument, as an unquoted empty one did
            line += gpio_shell_quote(piece);
    };
    std::string line;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (command[i] != '%') {
            line.push_back(command[i]);
            continue;
        }
        // A '%' at the very end of the template is dropped.
        if (++i == command.size())
            break;
        const char c = command[i];
        if (c >= '1' && c <= '9') {
            const std::size_t n = static_cast<std::size_t>(c - '1');
            if (n < words.size())
                insert(line, words[n]);
        } else if (c == '@') {
            insert(line, arguments);
            line.push_back(' ');
        } else if (c != '0') {
            // Any other character after '%' is kept as it is, so "%%" writes one '%'.
            line.push_back(c);
        }
    }
    return line;
}

std::string gpio_sms_status_text(unsigned char ignition, const std::vector<unsigned char> &inputs)
{
    auto state = [](unsigned char level) { return level == 0 ? "on" : "off"; };
    char part[40];
    std::snprintf(part, sizeof part, "Ignition: %s\n", state(ignition));
    std::string text = part;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::snprintf(part, sizeof part, "Input %zu: %s\n", i + 1, state(inputs[i]));
        // A line is added only while the total stays under 160. The first input that would reach
        // 160 ends the list.
        if (text.size() + std::string(part).size() >= 160)
            break;
        text += part;
    }
    return text;
}

bool gpio_sms_parse_fake(const std::string &argument, std::string &number, std::string &text, std::string &usage)
{
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t i = 0;
    while (i < argument.size() && blank(argument[i]))
        ++i;
    char delimiter = ' ';
    // An opening quote makes the same quote end the number; otherwise the first blank does.
    if (i < argument.size() && (argument[i] == '"' || argument[i] == '\''))
        delimiter = argument[i++];
    const std::size_t end = argument.find(delimiter, i);
    if (end == std::string::npos) {
        char line[31];
        // The usage names the delimiter that was looked for; with no quote it shows blanks around
        // nbr.
        std::snprintf(line, sizeof line, "Usage: fakesms %cnbr%c text", delimiter, delimiter);
        usage = line;
        return false;
    }
    number = argument.substr(i, end - i).substr(0, 31);
    std::size_t t = end + 1;
    while (t < argument.size() && blank(argument[t]))
        ++t;
    // The text starts after the blanks that follow the delimiter and keeps at most 194 characters.
    text = argument.substr(t, 194);
    return true;
}
