// Command lines as the admin socket reads them: one read of at most 120 bytes is one
// command line; there is no other framing, so a longer write arrives as several lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One read from a connection is at most this many bytes.
constexpr int ADMIN_READ_MAX = 120;

struct admin_line {
    std::string word;                    // empty: nothing to run
    std::optional<std::string> argument; // everything after the first space
};

// The command lines of one read: the text up to its first NUL byte, cut at every line
// feed (a client that sends several terminated lines in one write, or whose writes the
// socket joins, gets each line run as its own command).
std::vector<std::string_view> gpio_adminsock_lines(std::string_view read);

// Splits one command line: white space removed from its end and skipped at its start;
// the word runs up to the first space, the argument is everything after that space
// (further spaces included). Without a space there is no argument.
admin_line gpio_adminsock_split(std::string_view line);
