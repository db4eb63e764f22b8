// Cost of one kvf_filter decision, as the daemon pays it for every message and output:
// 2 profiles x 8 rules of mixed NMEA and UBX names per chain, messages replayed from a
// real u-blox 8 capture (NMEA and UBX mixed), the system clock. Reports time per decision
// and heap allocations per decision (this program counts every operator new), with 3
// and with 200 chains configured.
//
// Arguments: chains configured, chains fed (round robin, one chain per decision).
#include "kvf_filter.h"
#include "kvf_ubx.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

namespace {

std::size_t allocations = 0;

} // namespace

// The replacements pair malloc with free; g++ cannot see that and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size)
{
    ++allocations;
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// NMEA sentences and UBX frames of the capture, in stream order.
std::vector<std::string> load_messages()
{
    std::ifstream in(KVF_BENCH_LOG, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t p = 0;
    while (p < raw.size() && raw[p] == '#') // the device description at the top
        p = raw.find('\n', p) == std::string::npos ? raw.size() : raw.find('\n', p) + 1;

    std::vector<std::string> messages;
    while (p < raw.size()) {
        if (raw.compare(p, 2, "\xb5\x62") == 0 && p + 6 <= raw.size()) {
            const std::size_t len = static_cast<unsigned char>(raw[p + 4]) | static_cast<unsigned char>(raw[p + 5]) << 8;
            const std::size_t n = std::min(len + 8, raw.size() - p);
            messages.push_back(raw.substr(p, n));
            p += n;
        } else if (raw[p] == '$') {
            const std::size_t end = raw.find('\n', p);
            const std::size_t n = (end == std::string::npos ? raw.size() : end + 1) - p;
            messages.push_back(raw.substr(p, n));
            p += n;
        } else {
            ++p;
        }
    }
    return messages;
}

const char *const profile_rules[2] = {
    ";$GNRMC=1;$GNGGA=5,50;$G?GSV=10;$GNTXT=0;UBX-NAV-PVT=1;UBX-NAV-ODO=0,100;UBX-ACK=-1;?=0",
    ";$GNRMC=10,200;UBX-NAV-SAT=30;$GNGSA=0;UBX-MON-VER=-1;$GNVTG=2;UBX-NAV-POSLLH=1;$GNGLL=0,500;?=-1",
};

std::vector<std::string> configure(int chains)
{
    kvf_ubx_use_table(KVF_SHIPPED_TABLE); // never the host's /etc/ubx.txt
    kvf_clear();
    std::vector<std::string> names;
    for (int c = 0; c < chains; ++c) {
        names.push_back("GPS" + std::to_string(c + 1));
        for (int p = 0; p < 2; ++p)
            kvf_config((names.back() + ":" + std::to_string(p) + profile_rules[p]).c_str());
        kvf_profile(names.back().c_str(), c % 2);
    }
    return names;
}

void BM_kvf_filter(benchmark::State &state)
{
    static const std::vector<std::string> messages = load_messages();
    const std::vector<std::string> names = configure(static_cast<int>(state.range(0)));
    const auto fed = static_cast<std::size_t>(state.range(1));

    // Every chain has seen traffic: the daemon's steady state.
    for (std::size_t c = 0; c < fed; ++c)
        for (const std::string &m : messages)
            kvf_filter(m.data(), static_cast<int>(m.size()), names[c].c_str());

    std::size_t i = 0, c = 0;
    int passed = 0;
    const std::size_t before = allocations;
    for (auto _ : state) {
        const std::string &m = messages[i];
        passed += kvf_filter(m.data(), static_cast<int>(m.size()), names[c].c_str());
        if (++i == messages.size())
            i = 0;
        if (++c == fed)
            c = 0;
    }
    const std::size_t allocated = allocations - before;
    benchmark::DoNotOptimize(passed);
    state.counters["allocs_per_decision"] =
        benchmark::Counter(static_cast<double>(allocated), benchmark::Counter::kAvgIterations);
    state.counters["messages"] = static_cast<double>(messages.size());
}

BENCHMARK(BM_kvf_filter)->ArgNames({"chains", "fed"})->Args({3, 3})->Args({200, 3})->Args({200, 200});

} // namespace

BENCHMARK_MAIN();
