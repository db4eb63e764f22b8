// The command table as the console tool's users see it through "help".
#include "admin/admin_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The order matters: the test compares element by element, and "help" lists the commands in this
// same order after its heading, so the table must change with this list.
const std::vector<std::string> names = {
    "show_gpi", "gpi", "out_on", "out_off", "hysteresis", "gpsversion", "gps", "assist_file",
    "assist_load", "gpsrestart", "gpsbaud", "nmearate", "nmeaquery", "odometer", "odomsg",
    "profile", "rules", "rules_debug", "filter_reset", "ekfstatus", "ekfdisable", "ekfenable",
    "ekfon", "ekfoff", "ekfreset", "ekfsettings", "esfon", "esfoff", "esfsettings",
    "esfcalibration", "esfalg", "resetalg", "gyro_invert", "gyro_revert", "direction",
    "gps_save", "show_dips", "dips", "connections", "add_connection", "gptxt", "roamingon",
    "roamingoff", "roamingstatus", "gps_queue", "ledcheck", "fakesms", "pic", "reload",
    "switch", "help", "quit"};

TEST(admin_table, lists_the_52_commands_in_order)
{
    std::vector<std::string> got;
    // The table has no size of its own; the walk ends at the first entry whose name is null.
    for (const admin_command *e = gpio_admin_commands; e->name; ++e)
        got.emplace_back(e->name);
    EXPECT_EQ(got, names);
}

// Expected table strings for one command, with no handler; an empty arguments string means the
// command takes none.
struct text_case {
    const char *name, *arguments, *help;
};

// Texts with quirks that a tidy rewrite would lose.
const text_case texts[] = {
    {"show_gpi", "", "show_gpi: show status of all GPI ports (verbose output)"},
    {"odometer", "[on|off] [profile P] [speed S] [distance d]",
     "enable or disable odometer functionality, and configure low pass filter"},
    {"esfsettings", "", "show ESF settigns"},
    {"show_dips", "", "Show status of external DIP switches (vebose output)"},
    {"fakesms", "[\"]<nbr>[\"] <text>", "fake SMS reception"},
    {"gptxt", "[text]", "send [text] as $GPTXT message"},
    {"roamingstatus", "<modem>",
     "show if roaming is enabled or disabled on both modem () or on one specific (1,2)"},
    {"reload", "[all]", "reload config file"},
    {"quit", "", "exit program, also ctrl-d"},
};

TEST(admin_table, keeps_argument_and_help_texts)
{
    for (const text_case &t : texts) {
        // ASSERT leaves the whole test at the first missing name, since the checks below would
        // read through a null entry.
        const admin_command *e = gpio_adminsock_lookup(t.name);
        ASSERT_NE(e, nullptr) << t.name;
        EXPECT_STREQ(e->arguments, t.arguments) << t.name;
        EXPECT_STREQ(e->help, t.help) << t.name;
    }
}

TEST(admin_table, lookup_is_exact_and_case_sensitive)
{
    EXPECT_NE(gpio_adminsock_lookup("gps"), nullptr);
    // A prefix ("gp"), a longer word ("gpsx"), a trailing blank, other case and the empty word
    // must all miss, so the splitter must hand over the word already trimmed.
    for (const char *other : {"HELP", "Help", "gp", "gpsx", "help ", ""})
        EXPECT_EQ(gpio_adminsock_lookup(other), nullptr) << other;
}

TEST(admin_table, the_working_commands_have_handlers_and_quit_has_none)
{
    // Every command in the table has a handler except "quit"; a handler that does nothing is still
    // one, as "ledcheck" is listed here while socket_test shows it sends nothing.
    for (const char *name : {"gps", "gps_queue", "connections", "add_connection", "gptxt",
                             "reload", "help", "show_gpi", "gpi", "out_on", "out_off", "hysteresis",
                             "profile", "rules", "rules_debug", "filter_reset", "show_dips", "dips",
                             "ledcheck", "pic", "switch", "gpsversion", "assist_file", "assist_load",
                             "gpsrestart", "gpsbaud", "nmearate", "nmeaquery", "gps_save", "odometer", "odomsg",
                             "ekfstatus", "ekfdisable", "ekfenable", "ekfon", "ekfoff", "ekfreset",
                             "ekfsettings", "esfon", "esfoff", "esfsettings", "esfcalibration", "esfalg",
                             "resetalg", "gyro_invert", "gyro_revert", "direction"})
        EXPECT_NE(gpio_adminsock_lookup(name)->handler, nullptr) << name;
    // "quit" is listed for help but, with no handler, it runs nothing when sent.
    EXPECT_EQ(gpio_adminsock_lookup("quit")->handler, nullptr);
}

} // namespace
