// Texts for the administration commands (rule and profile listings, the dump to the
// system log), changing rules from outside, restarting them and clearing the list.
#include "kvf_fixture.h"

#include "kvf_filter.h"

#include <cstring>
#include <syslog.h>
#include <vector>

namespace {

// Gathers the text of every captured log line and checks on the way that each was written at
// LOG_DEBUG, so the tests below compare plain texts yet still fail on a line of another priority.
std::vector<std::string> log_texts()
{
    std::vector<std::string> texts;
    for (const log_line &line : captured_log()) {
        EXPECT_EQ(line.priority, LOG_DEBUG) << line.text;
        texts.push_back(line.text);
    }
    return texts;
}

// Three lists are set up: GPS1 profile 0, GPS1 profile 2 and GPS2 profile 0. A rule given without
// a second number is listed with 0 there, and the UBX name shows as its prefix bytes in hex.
TEST_F(kvf_test, rule_listing_selects_chain_and_profile)
{
    kvf_config("GPS1;$GPRMC=1;UBX-NAV-ODO=-1,50");
    kvf_config("GPS1:2;$GPRMC=0,100");
    kvf_config("GPS2;?=0");

    // An empty chain name with profile -1 lists every list, each under a header with chain,
    // profile and rule count.
    EXPECT_STREQ(kvf_getrules("", -1),
                 "Chain: GPS1, Profile: 0, Rules: 2\n$GPRMC=1,0\n<b5><62><1><9>=-1,50\n"
                 "Chain: GPS1, Profile: 2, Rules: 1\n$GPRMC=0,100\n"
                 "Chain: GPS2, Profile: 0, Rules: 1\n?=0,0\n");
    // A null chain with profile 2 selects profile 2 of every chain, which only GPS1 has.
    EXPECT_STREQ(kvf_getrules(nullptr, 2), "Chain: GPS1, Profile: 2, Rules: 1\n$GPRMC=0,100\n");
    EXPECT_STREQ(kvf_getrules("GPS1", 0), "Chain: GPS1, Profile: 0, Rules: 2\n$GPRMC=1,0\n<b5><62><1><9>=-1,50\n");
    EXPECT_STREQ(kvf_getrules("GPS2", -7), "Chain: GPS2, Profile: 0, Rules: 1\n?=0,0\n");
    // Chain names compare whole: GPS, a prefix of both names, matches neither. A profile that the
    // chain lacks gives an empty text.
    EXPECT_STREQ(kvf_getrules("GPS", -1), "");
    EXPECT_STREQ(kvf_getrules("GPS1", 1), "");
}

TEST_F(kvf_test, profile_listing_shows_every_chain_asked_about)
{
    kvf_config("GPS2;A=1"); // configuring alone registers no profile
    EXPECT_STREQ(kvf_getprofiles(), "Current filter profiles:\n");
    kvf_profile("GPS2", 3);
    // Asking for the profile of a chain never set gives 0 and registers the chain, so AUX is
    // listed afterwards, ahead of GPS2 though asked about later.
    EXPECT_EQ(kvf_getprofile("AUX"), 0);
    EXPECT_STREQ(kvf_getprofiles(), "Current filter profiles:\nAUX: 0\nGPS2: 3\n");
}

// A chain name of 10000 characters makes the listings longer than the cut, so each returned text
// is exactly its first 1023 characters.
TEST_F(kvf_test, returned_texts_are_cut_at_1023_characters)
{
    const std::string chain(10000, 'C');
    kvf_config((chain + ";A=1").c_str());
    const char *rules = kvf_getrules(chain.c_str(), -1);
    EXPECT_EQ(std::strlen(rules), 1023u);
    // The header prefix and the name alone pass the limit, so the cut falls inside the chain name
    // and no rule line is left.
    EXPECT_EQ(std::string(rules), ("Chain: " + chain).substr(0, 1023));

    kvf_profile(chain.c_str(), 1);
    EXPECT_EQ(std::strlen(kvf_getprofiles()), 1023u);
    EXPECT_EQ(kvf_getprofile(chain.c_str()), 1);
}

TEST_F(kvf_test, dump_writes_every_list_and_rule)
{
    kvf_config("GPS1;$GPRMC=1;UBX-NAV-ODO=-1,50");
    kvf_config("GPS1:2;X=0,100");
    kvf_odoset(77, 0);
    at(0.000345);
    kvf_filter("$GPRMC,", 7, "GPS1"); // passes and restarts $GPRMC at 12.345 (hour-relative)
    // Only profile 2 of GPS1 is restarted, so the dump still shows the pass of $GPRMC in profile
    // 0.
    kvf_reset("GPS1", "2");
    at(1.5);
    kvf_dump();

    // The dump opens with the current time, then writes a header per list and per rule its numbers
    // and last state; the UBX rule line also gives the pattern length, since its bytes are printed
    // in hex.
    EXPECT_EQ(log_texts(), (std::vector<std::string>{
                               "KVF Filter dump: time = 13.500000\n",
                               "GPS1 (0):  (len = 2)",
                               "  $GPRMC = 1, 0; last pos = (0, 1), last time = 12.345",
                               "  (l=4) <b5><62><1><9> = -1, 50; last pos = (0, 1), last time = 1.0",
                               "GPS1 (2):  (len = 1)",
                               "  X = 0, 100; last pos = (0, 0), last time = 0.0",
                           }));
}

TEST_F(kvf_test, modify_changes_only_an_existing_rule_of_profile_0)
{
    kvf_config("G;A=1;UBX-NAV-ODO=2");
    kvf_config("H:1;A=1");

    // Modify acts only on an existing rule of profile 0 and accepts a UBX name translated as in
    // the configuration, so the second call changes the <b5><62><1><9> rule.
    kvf_modify("G", "A", 5, 10);
    kvf_modify("G", "UBX-NAV-ODO", -1, 0);
    kvf_modify("G", "B", 7, 7);
    kvf_modify("H", "A", 7, 7); // H has no profile 0
    kvf_modify("NONE", "A", 7, 7);
    kvf_modify(nullptr, "A", 7, 7);
    kvf_modify("G", nullptr, 7, 7);

    // Five lines for seven calls: two of the calls with an unknown chain, a chain without profile
    // 0 or a null argument log nothing.
    EXPECT_EQ(log_texts(), (std::vector<std::string>{"modify: rule changed", "modify: rule changed",
                                                     "modfiy: no rule matched", "modify: no match found",
                                                     "modify: no match found"}));
    EXPECT_STREQ(kvf_getrules("", -1), "Chain: G, Profile: 0, Rules: 2\nA=5,10\n<b5><62><1><9>=-1,0\n"
                                       "Chain: H, Profile: 1, Rules: 1\nA=1,0\n");
}

// One selector passed to kvf_reset, and the profiles of G that must pass again right after it, in
// ascending order.
struct reset_case {
    const char *which;
    std::vector<int> restarted; // profiles whose rules pass again at once
};

class kvf_reset_selector : public kvf_test, public ::testing::WithParamInterface<reset_case> {};

TEST_P(kvf_reset_selector, restarts_the_selected_profiles)
{
    for (int p : {0, 1, 2})
        kvf_config(("G:" + std::to_string(p) + ";A=100").c_str());
    kvf_config("OTHER;A=100");
    kvf_profile("G", 1);
    // One pass in every profile closes each rule for 100 s.
    for (int p : {0, 1, 2}) {
        kvf_profile("G", p);
        ASSERT_EQ(kvf_filter("A", 1, "G"), 1);
    }
    ASSERT_EQ(kvf_filter("A", 1, "OTHER"), 1);
    // Profile 1 is made active again so that the current selector names it.
    kvf_profile("G", 1);

    at(10);
    kvf_reset("G", GetParam().which);

    std::vector<int> restarted;
    for (int p : {0, 1, 2}) {
        kvf_profile("G", p);
        if (kvf_filter("A", 1, "G") == 1)
            restarted.push_back(p);
    }
    EXPECT_EQ(restarted, GetParam().restarted);
    EXPECT_EQ(kvf_filter("A", 1, "OTHER"), 0);
}

// Null, all and -1 restart every profile; current restarts the active profile 1; a number restarts
// that profile; junk and the empty text act like 0; a profile that does not exist restarts
// nothing.
INSTANTIATE_TEST_SUITE_P(selectors, kvf_reset_selector,
                         ::testing::Values(reset_case{nullptr, {0, 1, 2}}, reset_case{"all", {0, 1, 2}},
                                           reset_case{"-1", {0, 1, 2}}, reset_case{"current", {1}},
                                           reset_case{"2", {2}}, reset_case{"0", {0}},
                                           reset_case{"junk", {0}}, reset_case{"", {0}},
                                           reset_case{"9", {}}));

TEST_F(kvf_test, reset_keeps_the_distance_of_the_last_pass)
{
    kvf_config("G;A=0,100");
    kvf_odoset(150, 0);
    ASSERT_EQ(kvf_filter("A", 1, "G"), 1); // last pass distance 150
    // The reset keeps the distance of the last pass, so from 150 m the rule still needs more than
    // 100 m: 200 is 50 m on and blocks, 251 is 101 m on and passes.
    kvf_reset("G", "all");
    kvf_odoset(200, 0);
    EXPECT_EQ(kvf_filter("A", 1, "G"), 0); // interval 0: only the distance counts
    kvf_odoset(251, 0);
    EXPECT_EQ(kvf_filter("A", 1, "G"), 1);

    kvf_reset("UNKNOWN", "all");
    kvf_reset(nullptr, nullptr);
}

TEST_F(kvf_test, clear_removes_rules_but_keeps_active_profiles)
{
    kvf_config("G;A=0");
    kvf_profile("G", 2);
    // Clearing drops every rule but leaves the profile chosen for G, which the listing and the
    // lookup still show.
    kvf_clear();
    EXPECT_STREQ(kvf_getrules("", -1), "");
    EXPECT_STREQ(kvf_getprofiles(), "Current filter profiles:\nG: 2\n");
    EXPECT_EQ(kvf_getprofile("G"), 2);

    kvf_config("G;A=0"); // a reload: rules come back into the kept profile structure
    kvf_profile("G", 0);
    EXPECT_EQ(kvf_filter("A", 1, "G"), 0);
}

} // namespace
