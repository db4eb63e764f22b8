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
#include <regex>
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

inline manpage_defaults_map manpage_defaults(const std::string &path)
{
    static const std::regex section(R"(^\.SS "\[(\w+)\]"$)");
    static const std::regex entry(R"(^\\fB(\w+)\\fR = .*\(default (?:\\fB(.*?)\\fR(?::[^)]*)?|(none|empty))\)$)");
    manpage_defaults_map found;
    std::ifstream in(path);
    std::string line, current;
    bool tag = false;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, section)) {
            current = m[1];
        } else if (line.rfind(".SH", 0) == 0) {
            current.clear();
        } else if (tag && !current.empty() && std::regex_match(line, m, entry)) {
            found[current][m[1]] = m[2].matched ? manpage_unescape(m[2]) : "";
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
