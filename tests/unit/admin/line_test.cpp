// How one read from a client becomes command words and arguments.
#include "admin/admin_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct split_case {
    std::string line;
    std::string word;
    std::optional<std::string> argument;
};

const split_case split_cases[] = {
    {"help", "help", std::nullopt},
    {"help\r\n", "help", std::nullopt},                   // a console tool's line end
    {"gps off", "gps", "off"},
    {"  gps   off", "gps", "  off"},                      // only the first space cuts
    {"gps off \t\r\n", "gps", "off"},                     // white space gone from the end
    {"gps ", "gps", std::nullopt},                        // a trailing blank is no argument
    {"gptxt CAN,speed,50.5km/h", "gptxt", "CAN,speed,50.5km/h"},
    {"fakesms \"+41 79\" hello  world", "fakesms", "\"+41 79\" hello  world"},
    {"gps\toff", "gps\toff", std::nullopt},               // a tab does not cut the word
    {"", "", std::nullopt},
    {" \t \r\n", "", std::nullopt},
};

TEST(admin_line, splits_word_and_argument)
{
    for (const split_case &c : split_cases) {
        const admin_line got = gpio_adminsock_split(c.line);
        EXPECT_EQ(got.word, c.word) << "line: " << c.line;
        EXPECT_EQ(got.argument, c.argument) << "line: " << c.line;
    }
}

struct lines_case {
    std::string read;
    std::vector<std::string> lines;
};

const lines_case lines_cases[] = {
    {"help", {"help"}},
    {"help\n", {"help"}},
    {"gps off\r\ngps_queue\n", {"gps off\r", "gps_queue"}},
    {std::string("gps\0garbage", 11), {"gps"}},           // the text ends at a NUL byte
    {"\n\nhelp", {"", "", "help"}},                      // empty lines are dropped later
};

TEST(admin_line, one_read_holds_one_command_per_line)
{
    for (const lines_case &c : lines_cases) {
        std::vector<std::string> got;
        for (std::string_view l : gpio_adminsock_lines(c.read))
            got.emplace_back(l);
        EXPECT_EQ(got, c.lines) << "read: " << c.read;
    }
}

} // namespace
