// Completion of command names. The names come from the daemon's own "help" reply, so the
// console offers exactly the commands the running daemon has, without a second table to
// keep in step. Only the command word is completed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace console {

// The command names of a "help" reply ("INFO: <name> <argument text>: <help text>" lines
// after the heading), in order; lines of any other shape are passed over. Bounded: a name
// is at most 64 printable bytes, at most 256 names are taken.
std::vector<std::string> command_names(std::string_view help_reply);

struct completion {
    std::string insert;                  // text to add after the word
    std::vector<std::string> candidates; // every name the word begins, when more than one
};

// What completing `word` adds: the rest of the one matching name and a space, or the
// longest common beginning of several names (and those names).
completion complete(const std::vector<std::string> &names, std::string_view word);

} // namespace console
