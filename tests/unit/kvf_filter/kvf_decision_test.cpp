// Send-or-drop decisions over a clock and an odometer that the test moves step by step.
#include "kvf_fixture.h"

#include "kvf_filter.h"

#include <vector>

namespace {

const std::string rmc = "$GPRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,091202,,,A*57\r\n";
const std::string gga = "$GPGGA,092725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,48.0,M,,*5B\r\n";

// One filter call: the clock moves to t and the odometer is set to odo before the message is
// decided; expected is 1 to send, 0 to drop.
struct step {
    double t;          // seconds after the start
    std::uint32_t odo; // odometer distance pushed before the message
    std::string message;
    int expected;
};

struct decision_case {
    const char *what;
    std::string line;
    // In the time-or-distance case, 2.2 passes only as a burst, since 3 at odometer 350 still
    // passes on distance from 101; that pass restarts both, so 7.8 drops, 7.9 passes, 449 is one
    // short of 350 + 100 and 451 passes.
    std::vector<step> steps;
};

class kvf_decision : public kvf_test, public ::testing::WithParamInterface<decision_case> {};

TEST_P(kvf_decision, follows_the_rules)
{
    const decision_case &c = GetParam();
    ASSERT_GE(kvf_config(c.line.c_str()), 0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const step &s = c.steps[i];
        // at() rounds t to microseconds after t0, so 4.899999 and 4.9 are different times; a
        // negative t moves the clock back, and the interval restarts from there (-3600 passes,
        // -3599 drops, -3590 passes).
        at(s.t);
        // A distance pass needs more than the rule's distance since the last pass: with 100, 101
        // passes but 302 after 202 does not, and a reading below the base, as after a trip reset,
        // waits until base + 100 is exceeded.
        kvf_odoset(s.odo, 0);
        EXPECT_EQ(kvf_filter(s.message.data(), static_cast<int>(s.message.size()), "G"), s.expected)
            << "step " << i << " at " << s.t << " s, odometer " << s.odo;
    }
}

// A 12-byte frame: header 0xb5 0x62, class and id, a little-endian length of 4, and a payload
// holding NUL bytes.
std::string frame(int cls, int id)
{
    // Header, a 4-byte payload with NUL bytes, checksum (not looked at).
    return bytes({0xb5, 0x62, cls, id, 4, 0, 0, 0, 1, 0, 0x55, 0xaa});
}

// The time traces show a tolerance of 0.1 s below the interval and a short burst window after each
// pass: with interval 1, 0.95 passes, then 1.86 passes and 1.84 drops (0.91 and 0.89 after 0.95),
// while 0.2 and 1.1 pass as bursts; with interval 5 the pass after 4.9 is due at 9.8, as the burst
// at 5.0 restarts nothing.
const decision_case decision_cases[] = {
    {"one second with burst window and tolerance", "G;$GPRMC=1",
     {{0, 0, rmc, 1}, {0.2, 0, rmc, 1}, {0.6, 0, rmc, 0}, {0.95, 0, rmc, 1}, {1.1, 0, rmc, 1},
      {1.5, 0, rmc, 0}, {1.84, 0, rmc, 0}, {1.86, 0, rmc, 1}}},
    {"tolerance edge of a five second interval", "G;A=5",
     {{0, 0, "A", 1}, {4.899999, 0, "A", 0}, {4.9, 0, "A", 1}, {5.0, 0, "A", 1}, {9.79, 0, "A", 0}, {9.8, 0, "A", 1}}},
    {"interval 0 never passes by time", "G;A=0", {{0, 0, "A", 0}, {1000, 0, "A", 0}}},
    {"interval -1 always passes", "G;A=-1", {{0, 0, "A", 1}, {0.6, 0, "A", 1}, {0.7, 0, "A", 1}}},
    {"other negative intervals always pass", "G;A=-5", {{0, 0, "A", 1}, {0.6, 0, "A", 1}, {0.7, 0, "A", 1}}},
    {"distance only, and a trip counter reset", "G;A=0,100",
     {{0, 0, "A", 0}, {1, 50, "A", 0}, {2, 101, "A", 1}, {3, 150, "A", 0}, {4, 202, "A", 1},
      // The receiver's trip restarted: closed until the distance passes 202 + 100 again.
      {5, 10, "A", 0}, {6, 302, "A", 0}, {7, 303, "A", 1}}},
    {"distance -1 always passes", "G;A=0,-1", {{0, 0, "A", 1}, {0.6, 0, "A", 1}}},
    {"time or distance; a pass restarts both, a burst neither", "G;A=5,100",
     {{0, 0, "A", 1}, {1, 50, "A", 0}, {2, 101, "A", 1}, {2.2, 350, "A", 1}, {3, 350, "A", 1},
      {7.8, 350, "A", 0}, {7.9, 350, "A", 1}, {8.5, 449, "A", 0}, {9, 451, "A", 1}}},
    {"clock stepped back restarts the interval", "G;A=10",
     {{0, 0, "A", 1}, {-3600, 0, "A", 1}, {-3599, 0, "A", 0}, {-3590, 0, "A", 1}, {100000, 0, "A", 1}}},
    {"catch-all last drops what earlier rules did not match", "G;$GPRMC=-1;?=0",
     {{0, 0, rmc, 1}, {0, 0, gga, 0}, {0, 0, frame(1, 7), 0}, {0, 0, "", 0}}},
    {"catch-all first drops everything", "G;?=0;$GPRMC=-1", {{0, 0, rmc, 0}}},
    {"a message no rule matches is sent", "G;$GPRMC=0", {{0, 0, gga, 1}, {0, 0, rmc, 0}}},
    {"first matching rule decides", "G;$GP=0;$GPRMC=-1", {{0, 0, rmc, 0}}},
    {"wildcards and case", "G;$G?RMC=0;?=-1",
     {{0, 0, "$gprmc,1", 0}, {0, 0, "$GNRMC,1", 0}, {0, 0, gga, 1}, {0, 0, "$G", 1}, {0, 0, "?GPRMC", 0}}},
    {"binary UBX names", "G;UBX-NAV-ODO=0;UBX-NAV=-1;UBX-0x3F-0x04=-1;?=0",
     {{0, 0, frame(0x01, 0x09), 0}, {0, 0, frame(0x01, 0x07), 1}, {0, 0, frame(0x0a, 0x04), 1},
      {0, 0, frame(0x05, 0x01), 0}, {0, 0, rmc, 0}, {0, 0, bytes({0xb5, 0x62}), 0}}},
    {"bytes after a NUL are compared", "G;A?C=0;?=-1", {{0, 0, bytes({'A', 0, 'C'}), 0}, {0, 0, bytes({'A', 0, 'D'}), 1}}},
};

// Turns every byte of the description that is not a letter or digit into '_', as parameter names
// may hold only those and '_'; the cast keeps bytes above 127 from reaching isalnum as negative
// values.
INSTANTIATE_TEST_SUITE_P(rules, kvf_decision, ::testing::ValuesIn(decision_cases),
                         [](const ::testing::TestParamInfo<decision_case> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Both a null chain and an unknown chain send; filtering on the unknown chain also creates it with
// profile 0 and no rules, as both listings show.
TEST_F(kvf_test, chains_without_rules_and_null_chains_send)
{
    EXPECT_EQ(kvf_filter(rmc.data(), static_cast<int>(rmc.size()), nullptr), 1);
    EXPECT_STREQ(kvf_getprofiles(), "Current filter profiles:\n");

    EXPECT_EQ(kvf_filter(rmc.data(), static_cast<int>(rmc.size()), "NEW"), 1);
    EXPECT_STREQ(kvf_getprofiles(), "Current filter profiles:\nNEW: 0\n");
    EXPECT_STREQ(kvf_getrules("", -1), "Chain: NEW, Profile: 0, Rules: 0\n");
}

// Profile 0 drops A and profile 1 sends it; a negative profile is ignored, and profile 5, which
// has no rules, sends everything.
TEST_F(kvf_test, the_active_profile_selects_the_rules)
{
    kvf_config("G;A=0");
    kvf_config("G:1;A=-1");
    EXPECT_EQ(kvf_filter("A", 1, "G"), 0);
    kvf_profile("G", 1);
    EXPECT_EQ(kvf_filter("A", 1, "G"), 1);
    kvf_profile("G", -1); // ignored
    EXPECT_EQ(kvf_getprofile("G"), 1);
    kvf_profile("G", 5); // a profile without rules sends everything
    EXPECT_EQ(kvf_filter("A", 1, "G"), 1);
    kvf_profile("G", 0);
    EXPECT_EQ(kvf_filter("A", 1, "G"), 0);
}

// A null message, a negative length and a zero length all end in the '?' rule, which sends; an
// empty chain has no rules and sends.
TEST_F(kvf_test, odd_messages_are_decided_without_harm)
{
    kvf_config("G;A=0;?=-1");
    EXPECT_EQ(kvf_filter(nullptr, 10, "G"), 1); // taken as empty: only "?" applies
    EXPECT_EQ(kvf_filter("A", -5, "G"), 1);
    EXPECT_EQ(kvf_filter("A", 0, "G"), 1);
    EXPECT_EQ(kvf_filter("", 0, ""), 1);
}

TEST_F(kvf_test, debug_level_changes_no_decision)
{
    kvf_config("G;A=0");
    EXPECT_EQ(kvf_debug(7), 0);
    EXPECT_EQ(kvf_filter("A", 1, "G"), 0);
}

} // namespace
