// The "quarn" section and the command line.
#include "config.h"
#include "support.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdio>
#include <fstream>
#include <sys/wait.h>

namespace {

// Fixture that gives each test a config reset to its defaults with myself set to "quarn", plus a
// log_recorder whose captured syslog lines the tests query with has.
struct settings : ::testing::Test {
    config c;
    log_recorder log;
    void SetUp() override { fresh(); }
    // fresh is also called inside table-driven tests, so every case starts from the same defaults
    // and shows only the effect of its own key or arguments.
    void fresh()
    {
        c.reset();
        c.myself = "quarn";
    }
    // key feeds one key/value pair as if it were read from the "quarn" section of a config file,
    // writing into c.
    void key(const std::string &k, const std::string &v) { config::key("quarn", k, v, &c); }
    // args builds a null-terminated argv like the one main receives; the pointers point into the
    // strings of list, which is a by-value parameter and stays alive until parse_args returns.
    config::action args(std::vector<std::string> list)
    {
        std::vector<char *> argv;
        for (auto &s : list)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        return c.parse_args(static_cast<int>(list.size()), argv.data());
    }
};

// Temporary files go under the test framework's temporary directory with a "quarn_" prefix.
std::string temp_path(const char *name) { return ::testing::TempDir() + "quarn_" + name; }

} // namespace

TEST_F(settings, defaults)
{
    EXPECT_EQ(c.config_file, "/etc/tessaro.conf");
    EXPECT_EQ(c.retry, 5);
    EXPECT_EQ(c.interval, 10);
    EXPECT_EQ(c.coordinates, "WGS84 microdegrees");
    EXPECT_FALSE(c.retransmit);
    EXPECT_EQ(c.pid_file_path(), "/var/run/quarn.pid");
}

TEST_F(settings, keys_table)
{
    // Each case sets one key on fresh defaults, and its lambda checks the result. Only the exact
    // lower-case "yes" turns a flag on ("Yes" leaves retransmit false). Numbers take their leading
    // digits ("12abc" gives 12), and negatives become 0. An id of "<imei>" is not stored. A target
    // port of 70000 comes out as 4464, which is 70000 − 65536, so the port is cut to 16 bits.
    // Values without their required parts and unknown keys change nothing.
    const struct {
        const char *key, *value;
        std::function<bool(const config &)> check;
    } cases[] = {
        {"start", "yes", [](const config &x) { return x.start; }},
        {"logging", "yes", [](const config &x) { return x.logging; }},
        {"retransmit", "yes", [](const config &x) { return x.retransmit; }},
        {"retransmit", "Yes", [](const config &x) { return !x.retransmit; }},
        {"retry", "-3", [](const config &x) { return x.retry == 0; }},
        {"retry", "12abc", [](const config &x) { return x.retry == 12; }},
        {"interval", "-3", [](const config &x) { return x.interval == 0; }},
        {"interval", "abc", [](const config &x) { return x.interval == 0; }},
        {"interval", " 30", [](const config &x) { return x.interval == 30; }},
        {"id", "123", [](const config &x) { return x.id == "123"; }},
        {"id", "<imei>", [](const config &x) { return x.id.empty(); }},
        {"username", "tom", [](const config &x) { return x.username == "tom"; }},
        {"password", "p,w", [](const config &x) { return x.password == "p,w"; }},
        {"coordinates", "CH1903", [](const config &x) { return x.coordinates == "CH1903"; }},
        {"source", "10.0.0.1", [](const config &x) { return x.source_address == "10.0.0.1" && x.source_port == 0; }},
        {"source", "10.0.0.1:4000", [](const config &x) { return x.source_address == "10.0.0.1" && x.source_port == 4000; }},
        {"listen", "tcp,127.0.0.1:11310",
         [](const config &x) { return x.listen_kind == "tcp" && x.listen_address == "127.0.0.1" && x.listen_port == 11310; }},
        {"listen", "tcp:0.0.0.0,-5", [](const config &x) { return x.listen_address == "0.0.0.0" && x.listen_port == 0; }},
        {"listen", "tcp,127.0.0.1", [](const config &x) { return x.listen_address.empty() && x.listen_port == 0; }},
        {"target", "host:70000", [](const config &x) { return x.targets.at("host") == 4464; }},
        {"target", "host:-1", [](const config &x) { return x.targets.at("host") == 0; }},
        {"target", "hostonly", [](const config &x) { return x.targets.empty(); }},
        {"unknown", "x", [](const config &x) { return x.targets.empty() && x.interval == 10; }},
    };
    for (const auto &k : cases) {
        fresh();
        // key returns 0 in every case, even for ignored values and unknown keys, so the outcome
        // shows only in the fields and in the log.
        EXPECT_EQ(config::key("quarn", k.key, k.value, &c), 0);
        EXPECT_TRUE(k.check(c)) << k.key << " = " << k.value;
    }
}

TEST_F(settings, incomplete_values_are_reported)
{
    // Values missing a required part are dropped with a warning instead of being stored
    // half-filled.
    key("target", "hostonly");
    key("listen", "tcp,127.0.0.1");
    EXPECT_TRUE(log.has(LOG_WARNING, "Target 'hostonly' has no port, ignored\n"));
    EXPECT_TRUE(log.has(LOG_WARNING, "Listen value 'tcp,127.0.0.1' incomplete, ignored\n"));
}

TEST_F(settings, first_port_of_a_host_wins_and_the_smallest_host_is_first)
{
    // The repeated host "a" keeps its first port, 1. Targets iterate in host-name order, so once
    // "a" is erased the first entry is "b", although "z" was added before it.
    key("target", "a:1");
    key("target", "a:2");
    key("target", "z:1");
    key("target", "b:2");
    EXPECT_EQ(c.targets.at("a"), 1);
    c.targets.erase("a");
    EXPECT_EQ(c.targets.begin()->first, "b");
    EXPECT_EQ(c.targets.begin()->second, 2);
}

TEST_F(settings, command_line)
{
    // -c, -i and -p set config_file, id and the pid file path, and the result is run; myself stays
    // "quarn" after parsing "/usr/bin/quarn".
    EXPECT_EQ(args({"/usr/bin/quarn", "-c", "/tmp/x.conf", "-i", "ABC", "-p", "/tmp/q.pid"}), config::action::run);
    EXPECT_EQ(c.myself, "quarn");
    EXPECT_EQ(c.config_file, "/tmp/x.conf");
    EXPECT_EQ(c.id, "ABC");
    EXPECT_EQ(c.pid_file_path(), "/tmp/q.pid");
    // -h, -P, an unknown option and -c without its argument all ask for the usage text. These
    // parses run one after another on the same config, with no fresh between them.
    for (auto list : std::vector<std::vector<std::string>>{{"q", "-h"}, {"q", "-P"}, {"q", "-x"}, {"q", "-c"}})
        EXPECT_EQ(args(list), config::action::usage) << list[1];
    fresh();
    // fresh first, so -D is checked on a config that the usage cases above have not touched.
    EXPECT_EQ(args({"q", "-D"}), config::action::dump);
}

TEST_F(settings, file_id_overrides_option_unless_placeholder)
{
    const std::string path = temp_path("id.conf");
    // An id read from the file replaces the one set before load, as -i would set it. The
    // placeholder "<imei>" is the exception: then the earlier "ABC" survives.
    for (const auto &[line, expected] : std::vector<std::pair<std::string, std::string>>{
             {"id = <imei>", "ABC"}, {"id = 123", "123"}}) {
        std::ofstream(path) << "[quarn]\n" << line << "\ntarget = 127.0.0.1:9\n";
        fresh();
        c.id = "ABC";
        c.config_file = path;
        c.load();
        EXPECT_EQ(c.id, expected) << line;
    }
    // Both cases write the same path, so a single remove cleans up.
    std::remove(path.c_str());
}

TEST_F(settings, missing_file_throws)
{
    c.config_file = "/nonexistent/tessaro.conf";
    // A config file that cannot be opened makes load throw std::runtime_error rather than fall
    // back to defaults.
    EXPECT_THROW(c.load(), std::runtime_error);
}

TEST_F(settings, usage_text)
{
    ::testing::internal::CaptureStdout();
    c.myself = "quarn";
    c.print_usage();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Usage: quarn [-hsDP] {-c config] [-d dev] [-r rate] \n"
              "\t-h\tShow this help\n"
              "\t-c config\tUse this file as config file (default: /etc/tessaro.conf)\n"
              "\t-i id\tSet ID to use when talking to QUARN server\n"
              "\t-D\tDump config and terminate\n");
}

TEST_F(settings, dump_text)
{
    ::testing::internal::CaptureStderr();
    c.print_dump();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "*************************************\nquarn tool config dump\n"
              "-------------------------------------\nconfig file: /etc/tessaro.conf\nmyself: quarn\n"
              "*************************************\n");
}
