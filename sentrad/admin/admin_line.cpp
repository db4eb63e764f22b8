// Cutting what a client wrote into command words and arguments.
#include "admin/admin_line.h"

#include <cctype>

namespace {

bool is_white(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

} // namespace

std::vector<std::string_view> gpio_adminsock_lines(std::string_view read)
{
    // Bytes after a NUL in the read are dropped.
    read = read.substr(0, read.find('\0'));
    std::vector<std::string_view> lines;
    // A read without a line feed is one line, and so is an empty read; "a\n\nb" gives "a", "" and
    // "b".
    for (;;) {
        const std::size_t lf = read.find('\n');
        if (lf == std::string_view::npos) {
            lines.push_back(read);
            return lines;
        }
        lines.push_back(read.substr(0, lf));
        read.remove_prefix(lf + 1);
        // A trailing line feed adds no empty line.
        if (read.empty())
            return lines;
    }
}

admin_line gpio_adminsock_split(std::string_view line)
{
    // Any isspace character is trimmed, CR included, but only a plain space splits, so "help  x"
    // gives the argument " x".
    while (!line.empty() && is_white(line.back()))
        line.remove_suffix(1);
    while (!line.empty() && is_white(line.front()))
        line.remove_prefix(1);
    admin_line result;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        result.word = line;
    } else {
        result.word = line.substr(0, space);
        result.argument = std::string(line.substr(space + 1));
    }
    return result;
}
