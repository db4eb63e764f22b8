// The defaults that tessaro.conf(5) documents, read from the manual page itself, so that a
// test can hold them against what a configuration reader really starts from.
//
// Every key entry of the page is a ".TP" line followed by its tag line,
// "\fBkey\fR = \fIkind\fR (default \fBVALUE\fR)" or "... (default \fBVALUE\fR: meaning)". Taken
// are entries of a fixed key name (no italic part) whose default is one bold value, or "none"
// or "empty" (both read as ""); repeatable keys, composite and prose defaults are left out.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

// section -> key -> documented default
using manpage_defaults_map = std::map<std::string, std::map<std::string, std::string>>;

inline std::string manpage_unescape(std::string text)
{
    for (const char *font : {"\\fB", "\\fR", "\\fI"})
        for (auto at = text.find(font); at != std::string::npos; at = text.find(font))
            text.erase(at, 3);
    for (auto at = text.find("\\-"); at != std::string::npos; at = text.find("\\-"))
        text.erase(at, 1);
    return text;
}

inline bool manpage_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

inline bool manpage_starts(const std::string &text, std::size_t at, const std::string &with)
{
    return text.compare(at, with.size(), with) == 0;
}

// The name of a section line `.SS "[name]"` (letters, digits, "_"), else "".
inline std::string manpage_section(const std::string &line)
{
    const std::string open = ".SS \"[", close = "]\"";
    if (line.size() <= open.size() + close.size() || !manpage_starts(line, 0, open) ||
        !manpage_starts(line, line.size() - close.size(), close))
        return {};
    const std::string name = line.substr(open.size(), line.size() - open.size() - close.size());
    for (char c : name)
        if (!manpage_word_char(c))
            return {};
    return name;
}

// The default of `tail`, the text after "(default ": "\fBVALUE\fR)" or "\fBVALUE\fR: meaning)"
// (meaning without ")"; VALUE ends at the first "\fR" that such an end follows), or "none)" or
// "empty)" (both ""). False when it is none of these.
inline bool manpage_default(const std::string &tail, std::string &value)
{
    if (tail == "none)" || tail == "empty)") {
        value.clear();
        return true;
    }
    if (!manpage_starts(tail, 0, "\\fB"))
        return false;
    for (std::size_t end = tail.find("\\fR", 3); end != std::string::npos; end = tail.find("\\fR", end + 1)) {
        const std::string rest = tail.substr(end + 3);
        if (rest == ")" || (rest.size() >= 2 && rest.front() == ':' && rest.back() == ')' &&
                            rest.find(')') == rest.size() - 1)) {
            value = tail.substr(3, end - 3);
            return true;
        }
    }
    return false;
}

// A key's tag line: "\fBkey\fR = ...(default ...)" with the key of letters, digits and "_";
// of several "(default " in the line the last that gives a default counts.
inline bool manpage_entry(const std::string &line, std::string &key, std::string &value)
{
    if (line.find_first_of("\r\n") != std::string::npos || !manpage_starts(line, 0, "\\fB"))
        return false;
    std::size_t at = 3;
    while (at < line.size() && manpage_word_char(line[at]))
        ++at;
    if (at == 3 || !manpage_starts(line, at, "\\fR = "))
        return false;
    const std::size_t from = at + 6;
    const std::string marker = "(default ";
    for (std::size_t open = line.rfind(marker); open != std::string::npos && open >= from;
         open = open == 0 ? std::string::npos : line.rfind(marker, open - 1)) {
        if (manpage_default(line.substr(open + marker.size()), value)) {
            key = line.substr(3, at - 3);
            return true;
        }
    }
    return false;
}

inline manpage_defaults_map manpage_defaults(const std::string &path)
{
    manpage_defaults_map found;
    std::ifstream in(path);
    std::string line, current, key, value;
    bool tag = false;
    while (std::getline(in, line)) {
        if (const std::string name = manpage_section(line); !name.empty()) {
            current = name;
        } else if (line.rfind(".SH", 0) == 0) {
            current.clear();
        } else if (tag && !current.empty() && manpage_entry(line, key, value)) {
            found[current][key] = manpage_unescape(value);
        }
        tag = line == ".TP";
    }
    return found;
}

inline std::string manpage_path()
{
    const char *source = std::getenv("TESSARO_SOURCE_DIR");
    return std::string(source ? source : ".") + "/man/tessaro.conf.5";
}
