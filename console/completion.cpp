/*
 * Turns the daemon's help reply into a list of command names and completes a typed word against
 * it. command_names keeps the first word of each "INFO: name text: help" line, once each and
 * within the bounds; complete matches by prefix.
 */
#include "completion.h"

#include <algorithm>

namespace console {

namespace {

constexpr std::string_view heading = "INFO: Available commands:";
constexpr std::string_view line_start = "INFO: ";
constexpr std::size_t name_max = 64;
constexpr std::size_t names_max = 256;

// One to 64 bytes, each printable ASCII other than space.
bool is_name(std::string_view name)
{
    return !name.empty() && name.size() <= name_max &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

} // namespace

std::vector<std::string> command_names(std::string_view help_reply)
{
    std::vector<std::string> names;
    while (!help_reply.empty() && names.size() < names_max) {
        const std::size_t end = help_reply.find('\n');
        std::string_view line = help_reply.substr(0, end);
        help_reply.remove_prefix(end == std::string_view::npos ? help_reply.size() : end + 1);
        if (line == heading || !line.starts_with(line_start))
            continue;
        line.remove_prefix(line_start.size());
        const std::size_t blank = line.find(' ');
        // The name needs a following space and a colon somewhere after it; "INFO: gpio out 1" is
        // skipped.
        if (blank == std::string_view::npos || line.find(':', blank) == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, blank);
        if (is_name(name) && std::find(names.begin(), names.end(), name) == names.end())
            names.emplace_back(name);
    }
    return names;
}

completion complete(const std::vector<std::string> &names, std::string_view word)
{
    completion result;
    for (const auto &name : names)
        if (name.starts_with(word))
            result.candidates.push_back(name);
    if (result.candidates.empty())
        return result;
    if (result.candidates.size() == 1) {
        result.insert = result.candidates.front().substr(word.size()) + " ";
        result.candidates.clear();
        return result;
    }
    // Narrows to the prefix shared by all candidates: out_on and out_off with word "ou" give
    // "out_o", so insert is "t_o"; it is empty when nothing beyond the word is shared.
    std::string_view common = result.candidates.front();
    for (const auto &name : result.candidates) {
        std::size_t n = 0;
        while (n < common.size() && n < name.size() && common[n] == name[n])
            ++n;
        common = common.substr(0, n);
    }
    result.insert = std::string(common.substr(word.size()));
    return result;
}

} // namespace console
