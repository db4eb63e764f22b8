// The position feed (sentrad's NMEA stream into quarn): an RMC and a GGA sentence with
// any plain field values, cut anyhow, publish exactly those values once; any stream
// publishes only the known field names, never more often than sentences ended.
#include "fuzz_check.h"

#include "quarn/gprmc.h"
#include "quarn/nmea.h"

#include <set>

namespace {

struct collector : observer {
    std::vector<std::map<std::string, std::string>> got;
    void update(message &m) override { got.push_back(static_cast<nmea &>(m).fields()); }
};

const char *const rmc_names[] = {"time", "status", "latitude", "hemi_ns", "longitude", "hemi_ew", "speed", "direction"};
const char *const gga_names[] = {"quality", "nsat", "hdop", "altitude"};

// A field value without separators: letters, digits, '.', '-'.
std::string plain(const std::string &bytes)
{
    static const char alphabet[] = "0123456789.-ANSEWV";
    std::string v;
    for (char c : bytes)
        v.push_back(alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)]);
    return v;
}

void feed(gprmc &reader, fuzz_input &cuts, const std::string &stream)
{
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = 1 + cuts.byte() % 90;
        reader.feed(stream.substr(at, n));
        at += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in(data, size);
    const unsigned mode = in.byte();
    gprmc reader(-1);
    collector seen;
    reader.attach(&seen);
    fuzz_input cuts(data, size);
    if (mode & 1) {
        std::map<std::string, std::string> expected;
        std::string rmc = "$GPRMC", gga = "$GNGGA,x,y,z,w,v";
        for (const char *name : rmc_names) {
            const std::string v = plain(in.piece(12));
            rmc += "," + v;
            expected[name] = v.empty() ? "0" : v;
        }
        for (const char *name : gga_names) {
            const std::string v = plain(in.piece(12));
            gga += "," + v;
            expected[name] = v.empty() ? "0" : v;
        }
        rmc += ",,,*00\r\n";
        gga += ",M,,,,*00\r\n";
        const std::string noise = plain(in.piece(30)); // no "$" in it
        feed(reader, cuts, noise + (mode & 2 ? gga + rmc : rmc + gga));
        FUZZ_CHECK(seen.got.size() == 1);
        FUZZ_CHECK(seen.got[0] == expected);
        return 0;
    }
    const std::string stream = in.rest();
    feed(reader, cuts, stream);
    std::size_t crs = 0;
    for (char c : stream)
        crs += c == '\r';
    FUZZ_CHECK(seen.got.size() * 2 <= crs);
    std::set<std::string> names(std::begin(rmc_names), std::end(rmc_names));
    names.insert(std::begin(gga_names), std::end(gga_names));
    for (const auto &fields : seen.got)
        for (const auto &[name, value] : fields)
            FUZZ_CHECK(names.count(name) == 1);
    return 0;
}
