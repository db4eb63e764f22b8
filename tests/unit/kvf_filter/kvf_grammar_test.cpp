// Filter configuration lines: what each line defines, seen through the rule listing.
#include "kvf_fixture.h"

#include "kvf_filter.h"

#include <vector>

namespace {

// One configuration case: its lines go to the filter list in order, then the result of the last
// line and the full listing afterwards are compared.
struct grammar_case {
    const char *what;
    std::vector<std::string> lines; // fed in order
    int last_result;                // what the last line returned
    std::string listing;            // getrules("", -1) afterwards
};

const std::string long_chain(10000, 'C');

class kvf_grammar : public kvf_test, public ::testing::WithParamInterface<grammar_case> {};

TEST_P(kvf_grammar, defines_the_listed_rules)
{
    const grammar_case &c = GetParam();
    int result = -1;
    for (const std::string &line : c.lines)
        result = kvf_list.add_filter(line);
    EXPECT_EQ(result, c.last_result);
    // The listing gives each chain and profile with its rule count, then one
    // NAME=interval,distance line per rule, binary names printed as hex bytes such as
    // <b5><62><1><9>; chains without rules are left out, so lines that define no rule list as
    // empty.
    EXPECT_EQ(kvf_list.getrules("", -1), c.listing);
}

// The splits recorded here: in 'G;NAME=,100' the empty interval disappears and 100 becomes the
// interval; 'G:x' gives chain G in profile 0 while 'GPS1:' keeps the colon in the name;
// UBX-0x01-0x09 and UBX-NAV-ODO give the same bytes, so the second updates the first.
const grammar_case grammar_cases[] = {
    {"time rules and a catch-all", {"GPS1;$GPRMC=1;$GPGSV=10;?=0"}, 0,
     "Chain: GPS1, Profile: 0, Rules: 3\n$GPRMC=1,0\n$GPGSV=10,0\n?=0,0\n"},
    {"a distance rule in profile 2 counts", {"GPS1:2;$GPRMC=0,100"}, 1,
     "Chain: GPS1, Profile: 2, Rules: 1\n$GPRMC=0,100\n"},
    {"every rule with a distance counts, updates too", {"G;A=0,5;B=1,0;C=1,7;A=2,3"}, 3,
     "Chain: G, Profile: 0, Rules: 3\nA=2,3\nB=1,0\nC=1,7\n"},
    {"negative distance does not count", {"G;A=1,-1"}, 0, "Chain: G, Profile: 0, Rules: 1\nA=1,-1\n"},
    {"time only", {"G;NAME=5"}, 0, "Chain: G, Profile: 0, Rules: 1\nNAME=5,0\n"},
    {"empty interval is lost in splitting", {"G;NAME=,100"}, 0, "Chain: G, Profile: 0, Rules: 1\nNAME=100,0\n"},
    {"missing value part", {"G;NAME==5"}, 0, "Chain: G, Profile: 0, Rules: 1\nNAME=0,0\n"},
    {"second definition updates the first in place", {"G;A=1;B=2;A=3,4"}, 1,
     "Chain: G, Profile: 0, Rules: 2\nA=3,4\nB=2,0\n"},
    {"the same name in two profiles", {"G;A=1", "G:1;A=2"}, 0,
     "Chain: G, Profile: 0, Rules: 1\nA=1,0\nChain: G, Profile: 1, Rules: 1\nA=2,0\n"},
    {"profile 0 and negative profiles are profile 0", {"G:0;A=1", "G:-3;B=2"}, 0,
     "Chain: G, Profile: 0, Rules: 2\nA=1,0\nB=2,0\n"},
    {"colon without a number stays in the name", {"GPS1:;A=1"}, 0, "Chain: GPS1:, Profile: 0, Rules: 1\nA=1,0\n"},
    {"non-numeric profile is profile 0", {"G:x;A=1"}, 0, "Chain: G, Profile: 0, Rules: 1\nA=1,0\n"},
    {"chains in byte order, profiles ascending", {"b:2;X=1", "a;X=1", "b;X=1", "B;X=1"}, 0,
     "Chain: B, Profile: 0, Rules: 1\nX=1,0\nChain: a, Profile: 0, Rules: 1\nX=1,0\n"
     "Chain: b, Profile: 0, Rules: 1\nX=1,0\nChain: b, Profile: 2, Rules: 1\nX=1,0\n"},
    {"blanks around pieces are trimmed", {" G \t; A = 1 , 2 ;\tB=3\n"}, 1,
     "Chain: G, Profile: 0, Rules: 2\nA=1,2\nB=3,0\n"},
    {"empty and commented rules are skipped", {"G;;#A=1;B=2;"}, 0, "Chain: G, Profile: 0, Rules: 1\nB=2,0\n"},
    {"a rule without value is skipped", {"G;A;B=;=5"}, 0, ""},
    {"numbers that are not numbers read as 0", {"G;A=abc,xyz;B=7x,-"}, 0,
     "Chain: G, Profile: 0, Rules: 2\nA=0,0\nB=7,0\n"},
    {"only the first two pieces of a rule count", {"G;A=1=2"}, 0, "Chain: G, Profile: 0, Rules: 1\nA=1,0\n"},
    {"names of one byte", {"G;$=1;?=0"}, 0, "Chain: G, Profile: 0, Rules: 2\n$=1,0\n?=0,0\n"},
    {"UBX names are kept in binary form", {"G;UBX-NAV-ODO=5;UBX-ESF=1;UBX=2;ubx-nav-odo=3"}, 0,
     "Chain: G, Profile: 0, Rules: 4\n<b5><62><1><9>=5,0\n<b5><62><10>=1,0\n<b5><62>=2,0\nubx-nav-odo=3,0\n"},
    {"UBX numbers without the table", {"G;UBX-0x01-0x09=1;UBX-NAV-ODO=2"}, 0,
     "Chain: G, Profile: 0, Rules: 1\n<b5><62><1><9>=2,0\n"},
    {"binary name with a wildcard byte", {"G;UBX-0x3F-0x09=1"}, 0, "Chain: G, Profile: 0, Rules: 1\n<b5><62><3f><9>=1,0\n"},
    {"empty line", {""}, 0, ""},
    {"comment line", {"#G;A=1"}, 0, ""},
    {"chain without rules", {"G"}, 0, ""},
    {"chain and only separators", {"G;;;"}, 0, ""},
    {"only separators", {";;;;"}, 0, ""},
    {"only separators of every kind", {";=;,;;=,"}, 0, ""},
    {"separators as names", {":;=;,;;:=,"}, 0, "Chain: :, Profile: 0, Rules: 1\n:=0,0\n"},
    {"only blanks", {"   \t  "}, 0, ""},
};

// Same name building as the decision cases: every byte other than a letter or digit becomes '_'.
INSTANTIATE_TEST_SUITE_P(lines, kvf_grammar, ::testing::ValuesIn(grammar_cases),
                         [](const ::testing::TestParamInfo<grammar_case> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// A 10000-byte chain name still defines and decides rules (A drops, B sends), and add_filter
// returns 1 for B's distance; only the listing's first 10007 bytes, 'Chain: ' and the name, are
// checked, because the listing is cut.
TEST_F(kvf_test, a_chain_name_of_ten_thousand_bytes_works_and_listings_are_cut)
{
    EXPECT_EQ(kvf_list.add_filter(long_chain + ";A=0;B=1,5"), 1);
    EXPECT_EQ(kvf_list.filter("A", long_chain), 0);
    EXPECT_EQ(kvf_list.filter("B", long_chain), 1);

    const std::string rules = kvf_list.getrules(long_chain, 0);
    EXPECT_EQ(rules.substr(0, 7 + 10000), "Chain: " + long_chain);
}

// Lines and messages built at random from the characters the grammar gives meaning to:
// whatever they hold, every function returns (the sanitizer build checks memory).
TEST_F(kvf_test, random_lines_and_messages_do_no_harm)
{
    // Separators appear more than once so they are drawn more often; digits, UBX words, blanks and
    // the two bytes of a binary header are mixed in.
    static const std::string alphabet = ";;;:==,,??#-- \t\n0123456789xXUBXNAVODOubxG$\xb5\x62";
    std::uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so every run draws the same sequence; the
    // shift by 8 drops the low bits, which repeat with short periods, and leaves values below
    // 2^24.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    // Text of 0 to max - 1 characters from the alphabet, so a chain may be empty.
    auto random_text = [&](std::size_t max) {
        std::string text(next() % max, ' ');
        for (char &ch : text)
            ch = alphabet[next() % alphabet.size()];
        return text;
    };
    for (int i = 0; i < 2000; ++i) {
        const std::string line = random_text(40);
        const std::string chain = random_text(4);
        const std::string message = random_text(12);
        kvf_config(line.c_str());
        // The clock moves 0.3 s per round, so time rules both wait and come due.
        at(i * 0.3);
        kvf_odoset(next(), next());
        kvf_filter(message.data(), static_cast<int>(message.size()), chain.c_str());
        // next() is below 2^24, so the interval passed ranges from -2^23 to 2^23 - 1, negative
        // values included.
        kvf_modify(chain.c_str(), message.c_str(), static_cast<int>(next()) - (1 << 23), -1);
        kvf_reset(chain.c_str(), random_text(3).c_str());
        // Profiles from -1 to 2, so the ignored negative profile is drawn too.
        kvf_profile(chain.c_str(), static_cast<int>(next() % 4) - 1);
        // Listings and a dump every 100 rounds, and a full clear every 500 so the rule lists start
        // again from empty.
        if (i % 100 == 0) {
            kvf_getrules("", -1);
            kvf_getprofiles();
            kvf_dump();
        }
        if (i % 500 == 499)
            kvf_clear();
    }
    // The profile listing keeps its header line even with no chains, so it is never empty.
    EXPECT_STRNE(kvf_getprofiles(), "");
}

} // namespace
