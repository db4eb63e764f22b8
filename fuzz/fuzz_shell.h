// How /bin/sh reads single quotes, for targets whose output becomes a shell command line:
// each character of the line as the shell sees it, and whether quoting protected it.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct shell_char {
    char c;
    bool quoted; // inside '...' or escaped by a backslash outside quotes
};

// Nothing when a quote is left open (the shell would read on, past the line).
inline std::optional<std::vector<shell_char>> shell_read(const std::string &line)
{
    std::vector<shell_char> out;
    bool in_quote = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (in_quote) {
            if (c == '\'')
                in_quote = false;
            else
                out.push_back({c, true});
        } else if (c == '\'') {
            in_quote = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            out.push_back({line[++i], true});
        } else {
            out.push_back({c, false});
        }
    }
    if (in_quote)
        return std::nullopt;
    return out;
}
