// Replays of a real u-blox 8 capture (NMEA and UBX mixed) in reads of every size: no
// byte is lost or reordered, and the sentences and frames come out the same however
// the serial driver happened to split the stream.
#include "gps_fixture.h"
#include "test_data.h"

#include <random>

namespace {

bool whole_message(const std::string &m)
{
    if (m.size() >= 8 && m[0] == '\xB5' && m[1] == 'b')
        return true;
    return m.rfind("$G", 0) == 0 && m.back() == '\n';
}

class replay : public gps_test {
protected:
    // Feeds the capture in reads of the given sizes (cycled) and returns what was queued.
    std::vector<std::string> feed(const std::string &stream, const std::vector<int> &sizes)
    {
        std::size_t pos = 0;
        for (std::size_t i = 0; pos < stream.size(); ++i) {
            const std::size_t n = std::min<std::size_t>(sizes[i % sizes.size()], stream.size() - pos);
            gpio_gps_ingest_bytes(&service, stream.data() + pos, static_cast<int>(n));
            pos += n;
        }
        std::vector<std::string> out = queued();
        out.emplace_back(service.ingest->data.data(), service.ingest->fill); // still held
        service.ingest->queue.clear();
        service.ingest->fill = 0;
        return out;
    }
};

TEST_F(replay, any_split_keeps_every_byte_and_every_message)
{
    const std::string stream = test_capture("receivers/ublox8-uniqid-monhw.log");
    ASSERT_GT(stream.size(), 4000u);
    start();
    const std::vector<std::string> reference = feed(stream, {120});
    std::vector<std::string> whole;
    for (const std::string &m : reference)
        if (whole_message(m))
            whole.push_back(m);
    ASSERT_GT(whole.size(), 50u);
    EXPECT_GT(peers().frames.size(), 3u); // MON-VER, ACKs, MON-HW... reached the engine

    std::mt19937 random(6);
    std::vector<int> mixed;
    for (int i = 0; i < 97; ++i)
        mixed.push_back(1 + static_cast<int>(random() % 120));
    for (const std::vector<int> &sizes : {std::vector<int>{1}, {2}, {7}, {33}, {64}, {119}, mixed}) {
        const std::vector<std::string> got = feed(stream, sizes);
        std::string joined;
        std::vector<std::string> got_whole;
        for (const std::string &m : got) {
            joined += m;
            if (whole_message(m))
                got_whole.push_back(m);
        }
        EXPECT_EQ(joined, stream) << "reads of " << sizes[0];
        EXPECT_EQ(got_whole, whole) << "reads of " << sizes[0];
    }
}

} // namespace
