// The squarell FMS adapter: sentences cut from the serial stream, their fields, and what
// is announced to the outputs for each read.
#include "config.h"
#include "helpers.h"
#include "squ_data.h"
#include "squarell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using canbus::squ_data;
using pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

// Copies values() into a vector, so each expected list must be written in the order values()
// iterates, which is by name.
pairs values_of(const std::string &sentence)
{
    squ_data d;
    d.set_data(sentence);
    return {d.values().begin(), d.values().end()};
}

TEST(fms_sentences, fields_by_table)
{
    struct fields_case {
        std::string sentence;
        pairs values; // in name order
    };
    // In the 21-field FMS1 row, positions 7, 16 to 19 and 21 carry no name and are not kept; in
    // FMS4, positions 4 to 6, 8 and 10 are skipped, so x, y, z and w never appear.
    const fields_case cases[] = {
        {"$FMS1,123456,500,,88\r", {{"fuel-total", "500"}, {"mileage", "123456"}, {"speed", "88"}}},
        {"$FMS1,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21\r",
         {{"PTO", "12"}, {"accelerator", "8"}, {"brake", "9"}, {"clutch", "10"}, {"cruisecontrol", "11"},
          {"engine-hours", "3"}, {"fuel", "13"}, {"fuel-total", "2"}, {"mileage", "1"}, {"rpm", "5"},
          {"service-distance", "20"}, {"speed", "4"}, {"temperature", "14"}, {"torque", "6"},
          {"turbo-pressure", "15"}}},
        {"$FMS2,WDB9634031L123456,B-XY 123,2024,5,17,13,45,9,0,2\r\n",
         {{"day", "17"}, {"houroff", "2"}, {"hours", "13"}, {"minoff", "0"}, {"minutes", "45"},
          {"month", "5"}, {"seconds", "9"}, {"vin", "WDB9634031L123456"}, {"vrn", "B-XY 123"},
          {"year", "2024"}}},
        {"$FMS4,100,20,30,x,y,z,7,w,9,10\r",
         {{"cruiseduration", "20"}, {"driveduration", "100"}, {"idle", "30"}, {"numbrake", "7"},
          {"numclutch", "9"}}},
        // Values are passed on as received, units and oddities included.
        {"$FMS1, 42 km ,1.5L\r", {{"fuel-total", "1.5L"}, {"mileage", "42 km"}}},
        // A field of blanks is dropped, so the fields behind it move down by one.
        {"$FMS1,1,  ,3,4\r", {{"engine-hours", "4"}, {"fuel-total", "3"}, {"mileage", "1"}}},
        // Leading commas vanish; a trailing comma gives nothing.
        {",,$FMS1,7,\r", {{"mileage", "7"}}},
        {"$FMS1\r", {}},
        {"$fms1,1\r", {}},      // tags are compared exactly
        {"$FMS3,1,2\r", {}},
        {"$\r", {}},
    };
    // Unknown tags print "SQU MSG:" lines; capturing keeps them out of the log.
    bvtest::capture_cout quiet;
    for (const auto &c : cases)
        EXPECT_EQ(values_of(c.sentence), c.values) << c.sentence;
}

TEST(fms_sentences, unknown_tag_is_reported)
{
    bvtest::capture_cout out;
    values_of("$FMS3,1,2\r");
    values_of("$FMS8,0,0,@\r");
    EXPECT_EQ(out.str(), "SQU MSG: $FMS3\nSQU MSG: $FMS8\n");
}

// The second sentence leaves fuel-total at 5 because its field is empty, while mileage becomes 101
// and speed 61.
TEST(fms_sentences, later_sentences_replace_but_empty_fields_never_erase)
{
    squ_data d;
    d.set_data("$FMS1,100,5,,60\r");
    d.set_data("$FMS1,101,,,61\r");
    EXPECT_EQ((pairs{d.values().begin(), d.values().end()}),
              (pairs{{"fuel-total", "5"}, {"mileage", "101"}, {"speed", "61"}}));
}

// next_value walks the values in name order, throws once past the last one and then starts again
// at the first.
TEST(fms_sentences, next_value_walks_the_table_then_rewinds)
{
    squ_data d;
    d.set_data("$FMS1,1,2\r");
    EXPECT_EQ(d.next_value(), std::make_pair(std::string("fuel-total"), std::string("2")));
    EXPECT_EQ(d.next_value(), std::make_pair(std::string("mileage"), std::string("1")));
    EXPECT_THROW(d.next_value(), std::runtime_error);
    EXPECT_EQ(d.next_value().first, "fuel-total");
    // A parsed sentence formats to an empty pair, while a squ_data built from a name and a value
    // formats to exactly that pair.
    EXPECT_EQ(d.format(), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(squ_data("speed", "80").format(), std::make_pair(std::string("speed"), std::string("80")));
}

TEST(fms_sentences, recorded_gateway_sentences)
{
    const char *root = std::getenv("TESSARO_SOURCE_DIR");
    // TESSARO_SOURCE_DIR locates the recorded data when set; otherwise the path is taken relative
    // to the working directory.
    std::ifstream in(std::string(root ? root : ".") + "/tests/data/fms/suntech_st600_fms_sentences.txt");
    ASSERT_TRUE(in) << "test data missing";
    std::string line, stream;
    // Only lines starting with "$" are kept, each ended again with "\r\n", and the whole stream
    // goes to the adapter in one receive call.
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '$')
            stream += line + "\r\n";

    canbus::squarell adapter;
    bvtest::recorder seen;
    adapter.attach(&seen);
    bvtest::capture_cout out;
    adapter.receive(stream);

    // FMS8 is the only tag in the recording without a field table, so it is the only one reported.
    EXPECT_EQ(out.str(), "SQU MSG: $FMS8\n");
    // Per sentence: its raw text, then every value gathered so far in this read.
    const pairs fms1 = {{"engine-hours", "1.15"}, {"fuel-total", "3"}, {"mileage", "0"}, {"speed", "0"},
                        {"rpm", "0"}, {"torque", "0"}, {"accelerator", "0"}, {"brake", "0"},
                        {"clutch", "0"}, {"cruisecontrol", "0"}, {"PTO", "0"}, {"fuel", "0"},
                        {"temperature", "0"}, {"turbo-pressure", "0"}, {"service-distance", "0"}};
    // The maps sort fms1 by name, matching the announced order; after_fms4 adds the FMS4 fields,
    // where position 3 gives idle 4265 and positions 7 and 9 give numbrake and numclutch.
    std::map<std::string, std::string> after_fms1(fms1.begin(), fms1.end());
    std::map<std::string, std::string> after_fms4 = after_fms1;
    after_fms4.insert({{"driveduration", "0"}, {"cruiseduration", "0"}, {"idle", "4265"},
                       {"numbrake", "0"}, {"numclutch", "0"}});

    pairs expected;
    std::vector<std::string> raws;
    // Builds what the recorder should hold: first an empty pair carrying the sentence as raw text,
    // then one pair per gathered value, each with empty raw text.
    auto announce = [&](const std::string &raw, const std::map<std::string, std::string> &values) {
        expected.emplace_back();
        raws.push_back(raw);
        for (const auto &v : values) {
            expected.push_back(v);
            raws.emplace_back();
        }
    };
    announce("$FMS1,0,3,1.15,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\r", after_fms1);
    announce("$FMS4,0,0,4265,3.3,4311,3.3,0,0,0,23,64,0,0,0\r", after_fms4);
    // FMS8 adds nothing, yet everything gathered in this read is announced again.
    announce("$FMS8,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,@\r", after_fms4);
    EXPECT_EQ(seen.pairs, expected);
    EXPECT_EQ(seen.raw, raws);
}

// Sentence announcements have an empty attribute, so names() shows them as the raw text in angle
// brackets; the index comes from pointer difference because pairs and raw grow in step.
class squarell_cutting : public testing::Test {
protected:
    squarell_cutting() { adapter.attach(&seen); }
    std::vector<std::string> names() const
    {
        std::vector<std::string> n;
        for (const auto &p : seen.pairs)
            n.push_back(p.first.empty() ? "<" + seen.raw[&p - &seen.pairs[0]] + ">" : p.first);
        return n;
    }
    canbus::squarell adapter;
    bvtest::recorder seen;
};

TEST_F(squarell_cutting, one_sentence_announces_itself_then_its_values_in_name_order)
{
    adapter.receive("$FMS1,123456,500,,88\r\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"<$FMS1,123456,500,,88\r>", "fuel-total", "mileage", "speed"}));
    EXPECT_EQ(seen.pairs[1].second, "500");
    // The sentence is cut at "\r", which stays in the sentence; the following "\n" is left in the
    // buffer.
    EXPECT_EQ(adapter.buffer(), "\n");
}

TEST_F(squarell_cutting, values_of_one_read_are_reannounced_but_not_those_of_earlier_reads)
{
    adapter.receive("$FMS1,7\r\n$FMS4,3\r\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"<$FMS1,7\r>", "mileage", "<$FMS4,3\r>", "driveduration", "mileage"}));
    seen = {};
    // A new read starts with nothing gathered, so the mileage from the previous read is not
    // announced again.
    adapter.receive("$FMS4,4\r\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"<$FMS4,4\r>", "driveduration"}));
    EXPECT_EQ(seen.pairs[1].second, "4");
}

TEST_F(squarell_cutting, a_sentence_split_over_reads_is_parsed_once)
{
    // Text before the "$" is dropped, and the unfinished sentence waits in the buffer until its
    // "\r" arrives.
    adapter.receive("noise$FMS1,1");
    EXPECT_TRUE(seen.pairs.empty());
    EXPECT_EQ(adapter.buffer(), "$FMS1,1");
    adapter.receive("2,34\r");
    EXPECT_EQ(names(), (std::vector<std::string>{"<$FMS1,12,34\r>", "fuel-total", "mileage"}));
}

TEST_F(squarell_cutting, unknown_tag_still_reaches_the_copiers)
{
    bvtest::capture_cout out;
    adapter.receive("$FMS3,1,2\r");
    EXPECT_EQ(names(), (std::vector<std::string>{"<$FMS3,1,2\r>"}));
    EXPECT_EQ(out.str(), "SQU MSG: $FMS3\n");
}

TEST_F(squarell_cutting, garbage_is_trimmed)
{
    adapter.receive(std::string(400, 'x'));
    EXPECT_EQ(adapter.buffer().size(), 400u);
    adapter.receive("y");
    // 400 characters with no "$" are kept whole until the next read, which cuts the buffer down to
    // its last 80 characters: 79 x's plus the "y".
    EXPECT_EQ(adapter.buffer(), std::string(79, 'x') + "y");
    // A "$" that is never followed by a carriage return is given up at the frame limit.
    adapter.receive("$" + std::string(canbus::serial::max_frame, 'z'));
    EXPECT_LE(adapter.buffer().size(), 400u);
    adapter.receive("$FMS1,5\r");
    EXPECT_EQ(names(), (std::vector<std::string>{"<$FMS1,5\r>", "mileage"}));
}

// Members are built in declaration order, so the loop is emptied before the adapter registers its
// port, and the adapter is destroyed before the pseudo-terminal and the loop.
class squarell_line : public testing::Test {
protected:
    void SetUp() override
    {
        adapter.set_device(line.device);
        adapter.set_baud_rate(19200);
        adapter.open_port();
        adapter.watch();
    }
    bvtest::test_loop loop;
    bvtest::pty_adapter line;
    canbus::squarell adapter;
};

TEST_F(squarell_line, asks_for_the_identification_one_second_in_then_every_five)
{
    // Twelve one-second steps with a short read after each: the request is expected at seconds 1,
    // 6 and 11 and nowhere else.
    adapter.start_polling();
    std::vector<int> asked;
    for (int s = 1; s <= 12; ++s) {
        loop.step(1000);
        const std::string sent = line.read_text(20);
        if (!sent.empty()) {
            EXPECT_EQ(sent, "FMS2,1\r\n");
            asked.push_back(s);
        }
    }
    EXPECT_EQ(asked, (std::vector<int>{1, 6, 11}));
}

TEST_F(squarell_line, identification_answer_arrives_through_the_loop)
{
    bvtest::recorder seen;
    adapter.attach(&seen);
    // Sent at once, without a timer; the answer written into the pseudo-terminal reaches the
    // adapter only through the loop, given up to 20 rounds of 50 ms.
    adapter.request_identification();
    EXPECT_EQ(line.read_text(), "FMS2,1\r\n");
    line.write_text("$FMS2,VIN123,AB12\r\n");
    for (int i = 0; i < 20 && seen.pairs.size() < 3; ++i)
        loop.step(0, 50);
    // First the sentence announcement as an empty pair, then vin and vrn.
    EXPECT_EQ(seen.pairs, (pairs{{"", ""}, {"vin", "VIN123"}, {"vrn", "AB12"}}));
}

} // namespace
