// Filter lines ("chain[:profile];name=interval[,distance];...") and the messages the
// filter then judges: the listing stays within its buffer, counts no more rules than the
// lines named, and reading the same lines again changes no rule count (a rule of the
// same name is modified, never added twice).
#include "fuzz_check.h"

#include "kvf_filter.h"

#include <cstring>

namespace {

// The rule counts of a listing, in listing order.
std::vector<long> rule_counts(const char *listing)
{
    std::vector<long> counts;
    for (const char *at = std::strstr(listing, ", Rules: "); at; at = std::strstr(at + 1, ", Rules: "))
        counts.push_back(std::strtol(at + 9, nullptr, 10));
    return counts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in(data, size);
    kvf_clear();
    std::vector<std::string> lines;
    std::size_t pieces = 0;
    bool readable = true; // a name holding ", Rules: " makes the listing's counts ambiguous
    for (int i = in.byte() % 4; i >= 0; --i) {
        std::string line = in.piece(200);
        line = line.substr(0, line.find('\0'));
        for (char c : line)
            pieces += c == ';';
        readable = readable && line.find(", Rules: ") == std::string::npos;
        const int distances = kvf_config(line.c_str());
        FUZZ_CHECK(distances >= 0);
        lines.push_back(line);
    }
    const char *listing = kvf_getrules("", -1);
    FUZZ_CHECK(std::strlen(listing) <= 1023);
    const std::vector<long> counts = rule_counts(listing);
    long total = 0;
    for (long n : counts)
        total += n;
    FUZZ_CHECK(!readable || (total >= 0 && static_cast<std::size_t>(total) <= pieces));
    if (readable && std::strlen(listing) < 1000) {
        for (const std::string &line : lines)
            kvf_config(line.c_str());
        FUZZ_CHECK(rule_counts(kvf_getrules("", -1)) == counts);
    }
    FUZZ_CHECK(std::strlen(kvf_getprofiles()) <= 1023);

    // Messages through the chains that exist and one that does not.
    const std::string chain = in.piece(20);
    while (in.left() > 0) {
        const std::string message = in.piece(120);
        const int verdict = kvf_filter(message.data(), static_cast<int>(message.size()), chain.c_str());
        FUZZ_CHECK(verdict == 0 || verdict == 1);
        FUZZ_CHECK(kvf_filter(message.data(), static_cast<int>(message.size()), nullptr) == 1);
    }
    return 0;
}
