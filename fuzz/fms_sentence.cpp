// FMS sentences of the squarell adapter ("$FMS1,...\r"): every value announced is a field
// of a sentence of the stream, under the name its position has in that sentence's table;
// no sentence is announced that the stream did not end with a carriage return; the
// buffer stays bounded whatever arrives.
#include "fuzz_check.h"

#include "busvard/squ_data.h"
#include "busvard/squarell.h"

#include <set>

namespace {

struct collector : observer {
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> got; // raw, pair
    void update(message &m) override { got.push_back({m.data(), m.format()}); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in(data, size);
    const std::string stream = in.rest();
    canbus::squarell adapter;
    collector seen;
    adapter.attach(&seen);
    fuzz_input cuts(data, size);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = 1 + cuts.byte() % 100;
        adapter.receive(stream.substr(at, n));
        FUZZ_CHECK(adapter.buffer().size() <= canbus::socket::max_buffer);
        at += n;
    }

    std::size_t sentences = 0, crs = 0;
    for (char c : stream)
        crs += c == '\r';
    std::set<std::string> names;
    for (const char *tag : {"$FMS1", "$FMS2", "$FMS4"})
        for (const auto &[number, name] : *canbus::squ_data::fields_of(tag))
            names.insert(name);
    for (const auto &[raw, pair] : seen.got) {
        if (!raw.empty()) {
            // A sentence: "$" up to and including its CR, as it came.
            ++sentences;
            FUZZ_CHECK(raw.front() == '$' && raw.back() == '\r');
            FUZZ_CHECK(raw.find('\r') == raw.size() - 1);
            FUZZ_CHECK(stream.find(raw) != std::string::npos);
            FUZZ_CHECK(raw.size() <= canbus::serial::max_frame + 1);
        } else {
            // A value: a known attribute, a field of some sentence (no separator in it).
            FUZZ_CHECK(names.count(pair.first) == 1);
            FUZZ_CHECK(!pair.second.empty());
            FUZZ_CHECK(pair.second.find(',') == std::string::npos);
            FUZZ_CHECK(stream.find(pair.second) != std::string::npos);
        }
    }
    FUZZ_CHECK(sentences <= crs);
    return 0;
}
