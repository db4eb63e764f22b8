// The configuration-file layer: what a program's callback receives, in which order.
#include "libconfig.h"
#include "syslog_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <syslog.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using triple = std::tuple<std::string, std::string, std::string>;

// Each test gets its own empty temporary file from mkstemp and a cleared log capture, so the
// warnings counted belong to this test only; TearDown deletes the file.
class config_file : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/libconfig_test.XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
        captured_log().clear();
    }
    void TearDown() override { std::remove(path_.c_str()); }
    // Replaces the whole file; binary mode keeps \r and high bytes exactly as written.
    void write(const std::string &text) { std::ofstream(path_, std::ios::binary) << text; }

    std::string path_;
};

int collect(const char *section, const char *key, char *value, void *context)
{
    // Copies section, key and value before the value is changed below.
    static_cast<std::vector<triple> *>(context)->emplace_back(section, key, value);
    value[0] = '!'; // the callback may write into the value
    return 0;
}

// The ninth line has no '=' and is the only malformed one, hence the single :9: warning. gps
// appears twice and its pairs come back in file order, with values trimmed at both ends and a '#'
// inside a value kept.
const char sample[] =
    "# device settings\n"
    "[gps]\n"
    "target = udp:10.0.0.1:5000; filter=a\n"
    "  baud=  9600  \n"
    "\n"
    "   # indented comment\n"
    "[modem]\n"
    "pin = 1234\n"
    "this line is broken\n"
    "[gps]\n"
    "target = tcp:host:1,2 # $VAR x:y=z\n"
    "empty =\n"
    "baud = 115200\n";

TEST_F(config_file, sections_repeated_keys_and_malformed_line)
{
    write(sample);
    lc_config *cfg = lc_open_config(path_.c_str());
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(captured_log().size(), 1u);
    EXPECT_EQ(captured_log()[0].priority, LOG_WARNING);
    EXPECT_NE(captured_log()[0].text.find(path_ + ":9:"), std::string::npos) << captured_log()[0].text;

    std::vector<triple> got;
    EXPECT_EQ(lc_parse_section(cfg, "gps", collect, &got), 0);
    EXPECT_EQ(got, (std::vector<triple>{
                       {"gps", "target", "udp:10.0.0.1:5000; filter=a"},
                       {"gps", "baud", "9600"},
                       {"gps", "target", "tcp:host:1,2 # $VAR x:y=z"},
                       {"gps", "empty", ""},
                       {"gps", "baud", "115200"},
                   }));
    got.clear();
    // A second pass sees the original text: the callback's writes do not stick.
    EXPECT_EQ(lc_parse_section(cfg, "gps", collect, &got), 0);
    EXPECT_EQ(std::get<2>(got.at(0)), "udp:10.0.0.1:5000; filter=a");
    got.clear();
    // An absent section is no error: the call returns 0 with no callbacks.
    EXPECT_EQ(lc_parse_section(cfg, "absent", collect, &got), 0);
    EXPECT_TRUE(got.empty());
    lc_close_config(cfg);
}

TEST_F(config_file, malformed_lines_table)
{
    // Each of the first five lines is malformed: a key before any section, an unclosed bracket, an
    // empty name, text after the bracket, no key. a=b=c splits at the first '=', and a lone CR
    // line is skipped without a warning.
    write("key = before any section\n"
          "[unterminated\n"
          "[]\n"
          "[ok] trailing\n"
          "= value without key\n"
          "[ok]\n"
          "a=b=c\n"
          "\r\n");
    lc_config *cfg = lc_open_config(path_.c_str());
    ASSERT_NE(cfg, nullptr);
    std::vector<std::string> lines;
    for (const auto &l : captured_log())
        lines.push_back(l.text.substr(path_.size()));
    EXPECT_EQ(lines, (std::vector<std::string>{":1: malformed line skipped\n", ":2: malformed line skipped\n",
                                               ":3: malformed line skipped\n", ":4: malformed line skipped\n",
                                               ":5: malformed line skipped\n"}));
    std::vector<triple> got;
    lc_parse_section(cfg, "ok", collect, &got);
    EXPECT_EQ(got, (std::vector<triple>{{"ok", "a", "b=c"}}));
    lc_close_config(cfg);
}

TEST_F(config_file, handles_are_independent)
{
    write("[s]\nk=1\n");
    lc_config *a = lc_open_config(path_.c_str());
    // Rewriting the file after a was opened does not change what a returns, so each handle holds
    // the text read when it was opened.
    write("[s]\nk=2\n");
    lc_config *b = lc_open_config(path_.c_str());
    std::vector<triple> got;
    lc_parse_section(a, "s", collect, &got);
    lc_parse_section(b, "s", collect, &got);
    EXPECT_EQ(got, (std::vector<triple>{{"s", "k", "1"}, {"s", "k", "2"}}));
    lc_close_config(a);
    lc_close_config(b);
}

TEST_F(config_file, unopenable_files)
{
    // A missing file, a directory and a null path all give nullptr; parsing a null handle returns
    // nonzero, and closing one is accepted.
    EXPECT_EQ(lc_open_config("/nonexistent/tessaro.conf"), nullptr);
    EXPECT_EQ(lc_open_config("/tmp"), nullptr); // a directory
    EXPECT_EQ(lc_open_config(nullptr), nullptr);
    EXPECT_NE(lc_parse_section(nullptr, "s", collect, nullptr), 0);
    lc_close_config(nullptr);
    EXPECT_FALSE(libconfig("/nonexistent/tessaro.conf").isopen());
}

TEST_F(config_file, class_interface)
{
    write(sample);
    // The class opens in its constructor and hands std::string arguments to the callback.
    libconfig cfg(path_);
    ASSERT_TRUE(cfg.isopen());
    std::vector<triple> got;
    cfg.parse_section(
        "modem",
        [](const std::string &s, const std::string &k, const std::string &v, void *ctx) {
            static_cast<std::vector<triple> *>(ctx)->emplace_back(s, k, v);
            return 0;
        },
        &got);
    EXPECT_EQ(got, (std::vector<triple>{{"modem", "pin", "1234"}}));
}

TEST_F(config_file, binary_and_huge_lines)
{
    std::string junk;
    // Since 131 is odd, (i * 131 + 7) & 0xff runs through all 256 byte values, 16 times each over
    // 4096 bytes, newlines, '[' and '=' included. The junk may therefore add pairs, so only the
    // count's floor and the two ends are checked.
    for (int i = 0; i < 4096; ++i)
        junk += static_cast<char>((i * 131 + 7) & 0xff);
    write("[s]\nk = " + std::string(1 << 20, 'x') + "\n" + junk + "\n[s]\nz = \xff\x01\n");
    lc_config *cfg = lc_open_config(path_.c_str());
    ASSERT_NE(cfg, nullptr);
    std::vector<triple> got;
    lc_parse_section(cfg, "s", collect, &got);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(std::get<2>(got.front()).size(), 1u << 20);
    EXPECT_EQ(got.back(), (triple{"s", "z", "\xff\x01"}));
    lc_close_config(cfg);
}

} // namespace
