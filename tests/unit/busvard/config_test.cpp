// The "canbus" section, the command line, the configuration dump and the lock file.
#include "config.h"
#include "options.h"
#include "pidfile.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using canbus::config;

namespace {

// Each test gets a fresh directory for its configuration file, and one config object shared by
// options() and load(), so tests can apply the command line first and the file after it.
class settings : public testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/busvard-config-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, which needs a writable array.
        dir = mkdtemp(templ);
    }
    void TearDown() override
    {
        std::system(("rm -rf " + dir).c_str());
    }
    config &load(const std::string &section)
    {
        const std::string path = dir + "/tessaro.conf";
        // A [gps] section with its own start key comes first, so only keys under [canbus] may
        // reach cfg.
        std::ofstream(path) << "[gps]\nstart = no\n[canbus]\n" << section;
        // load() reads whichever file config_file names, and it keeps whatever options() parsed
        // into cfg before.
        cfg.config_file = path;
        cfg.load();
        return cfg;
    }
    bool options(std::vector<std::string> args)
    {
        // argv points into the strings of args, a by-value copy that lives until parse_options
        // returns; a trailing nullptr ends it, as in main's argv.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return canbus::parse_options(cfg, static_cast<int>(args.size()), argv.data());
    }
    config cfg;
    std::string dir;
};

using entries = std::multimap<int, std::string>;

TEST_F(settings, messages_take_the_default_interval_in_force_at_their_line)
{
    struct case_ {
        std::string section;
        entries expected;
    };
    // Each name takes the polling default in force when its line is read: with polling after
    // messages, RPM stays at -1. Spaces are trimmed, several messages lines add up, "A:1:2" falls
    // back to the default 3, "x" reads as 0, and empty items are skipped.
    const case_ cases[] = {
        {"polling = 2\nmessages = SPEED:5,RPM\n", {{2, "RPM"}, {5, "SPEED"}}},
        {"messages = SPEED:5,RPM\npolling = 2\n", {{-1, "RPM"}, {5, "SPEED"}}},
        {"messages = SPEED : 5 , RPM\nmessages = FUEL:0\n", {{-1, "RPM"}, {0, "FUEL"}, {5, "SPEED"}}},
        {"polling = 3\nmessages = A:1:2, B\n", {{3, "A"}, {3, "B"}}}, // two ":" = no interval
        {"messages = MILEAGE:x\n", {{0, "MILEAGE"}}},
        {"messages = ,SPEED:5,,\n", {{5, "SPEED"}}},
    };
    for (const auto &c : cases) {
        // load() adds to messages and cfg is reused, so every case starts from reset().
        cfg.reset();
        EXPECT_EQ(load(c.section).messages, c.expected) << c.section;
    }
}

TEST_F(settings, source_fields_replace_only_what_is_given)
{
    struct case_ {
        std::string value, type, device;
        int rate;
    };
    // source is type[,device[,rate]]; a missing or empty field keeps its default, so "auto,,38400"
    // keeps /dev/ttymxc1.
    const case_ cases[] = {
        {"vimcom", "vimcom", "/dev/ttymxc1", 9600},
        {"squarell, /dev/ttyS2", "squarell", "/dev/ttyS2", 9600},
        {"auto,/dev/ttyUSB0,19200", "auto", "/dev/ttyUSB0", 19200},
        {"auto,,38400", "auto", "/dev/ttymxc1", 38400},
    };
    for (const auto &c : cases) {
        cfg.reset();
        const config &cfg = load("source = " + c.value + "\n");
        EXPECT_EQ(cfg.source_type, c.type) << c.value;
        EXPECT_EQ(cfg.serial_device, c.device) << c.value;
        EXPECT_EQ(cfg.baud_rate, c.rate) << c.value;
    }
}

TEST_F(settings, flags_outputs_and_copiers)
{
    // A copier line needs a mode and a remote: "udp_copier = 1" and lines with any other name are
    // dropped, which leaves two copiers. Each one is keyed by (remote, protocol) and holds (mode,
    // local).
    const config &cfg = load("start = yes\nlogging = yes\nnmea = CAN\nnmea = CAN, %attr,%value\n"
                             "nmea = ALT,%value;%attr\n"
                             "udp_copier = 1, 10.0.0.5:2000\ntcp_copier = 0,10.0.0.6:3000, 10.0.0.1:1234\n"
                             "udp_copier = 1\nfoo_bar = 1,1.2.3.4\ncopier = 1,1.2.3.4\nunknown = 1\n");
    EXPECT_TRUE(cfg.start);
    EXPECT_TRUE(cfg.logging);
    // formats is a multimap, so both CAN lines stay, the one with no template as "".
    EXPECT_EQ(cfg.formats, (std::multimap<std::string, std::string>{
                               {"ALT", "%value;%attr"}, {"CAN", ""}, {"CAN", "%attr,%value"}}));
    ASSERT_EQ(cfg.copiers.size(), 2u);
    auto it = cfg.copiers.begin();
    EXPECT_EQ(it->first, std::make_pair(std::string("10.0.0.5:2000"), std::string("udp")));
    EXPECT_EQ(it->second, std::make_pair(std::string("1"), std::string()));
    ++it;
    EXPECT_EQ(it->first, std::make_pair(std::string("10.0.0.6:3000"), std::string("tcp")));
    EXPECT_EQ(it->second, std::make_pair(std::string("0"), std::string("10.0.0.1:1234")));
}

TEST_F(settings, only_yes_starts)
{
    // Only the exact lowercase "yes" turns start on; "YES", "1", "true" and an empty value do not.
    for (const char *v : {"no", "YES", "1", "true", ""}) {
        cfg.reset();
        EXPECT_FALSE(load(std::string("start = ") + v + "\n").start) << v;
    }
}

TEST_F(settings, missing_file_is_an_error)
{
    cfg.config_file = dir + "/none.conf";
    // An unreadable configuration file is reported by throwing, not by keeping the defaults.
    EXPECT_THROW(cfg.load(), std::runtime_error);
}

TEST_F(settings, dump_lists_everything)
{
    ASSERT_TRUE(options({"busvard", "-s", "-D"}));
    config &cfg = load("start = yes\nsource = vimcom,/dev/ttyS1,19200\npolling = 2\n"
                       "messages = SPEED:5,RPM\nnmea = CAN,%attr,%value\nnmea = ALT,%value\n"
                       "udp_copier = 1,10.0.0.5:2000\ntcp_copier = 0,10.0.0.6:3000,10.0.0.1:1234\n");
    // program is set before dump() because the "myself" line prints it.
    cfg.program = "busvard";
    std::ostringstream out;
    cfg.dump(out);
    EXPECT_EQ(out.str(),
              "*************************************\n"
              "busvard tool config dump\n"
              "-------------------------------------\n"
              "config file: " + dir + "/tessaro.conf\n"
              "myself: busvard\n"
              "Source type: vimcom\n"
              "serial port: /dev/ttyS1\n"
              "baud rate: 19200\n"
              "polling: 2\n"
              "start: 1\n"
              "messages:\n"
              "  RPM -> 2\n"
              "  SPEED -> 5\n"
              "formats:\n"
              "  ALT => %value\n"
              "  CAN => %attr,%value\n"
              "targets: \n"
              "  udp: 0.0.0.0:0<->10.0.0.5:2000\n"
              "  tcp: 10.0.0.1:1234-->10.0.0.6:3000\n"
              "*************************************\n");
}

TEST_F(settings, command_line)
{
    // -P sets one_message and -p replaces the lock file path; dump_only is untouched without -D.
    EXPECT_TRUE(options({"busvard", "-c", "/tmp/x.conf", "-d", "/dev/ttyUSB1", "-r", "115200", "-P",
                         "-p", "/tmp/b.pid"}));
    EXPECT_EQ(cfg.config_file, "/tmp/x.conf");
    EXPECT_EQ(cfg.serial_device, "/dev/ttyUSB1");
    EXPECT_EQ(cfg.baud_rate, 115200);
    EXPECT_TRUE(cfg.one_message);
    EXPECT_FALSE(cfg.dump_only);
    EXPECT_EQ(cfg.lock_path(), "/tmp/b.pid");
    cfg.reset();
    cfg.program = "canbridge";
    // Without -p the lock path comes from the program name under /var/run, and reset() restores
    // the default config file.
    EXPECT_EQ(cfg.lock_path(), "/var/run/canbridge.pid");
    EXPECT_EQ(cfg.config_file, "/etc/tessaro.conf");

    // -h, an unknown option and -c with no argument each make parse_options return false.
    for (auto args : std::vector<std::vector<std::string>>{{"busvard", "-h"}, {"busvard", "-x"}, {"busvard", "-c"}})
        EXPECT_FALSE(options(args)) << args[1];
}

TEST_F(settings, the_file_wins_over_the_command_line)
{
    ASSERT_TRUE(options({"busvard", "-d", "/dev/ttyUSB1", "-r", "4800"}));
    // The file's source line replaces the device, but it gives no rate, so 4800 from the command
    // line stays.
    const config &cfg = load("source = vimcom,/dev/ttyS3\n");
    EXPECT_EQ(cfg.serial_device, "/dev/ttyS3");
    EXPECT_EQ(cfg.baud_rate, 4800);
}

TEST(usage_text, lines_as_printed)
{
    std::ostringstream out;
    canbus::usage(out, "busvard");
    EXPECT_EQ(out.str(), "Usage: busvard [-hsDP] {-c config] [-d dev] [-r rate] \n"
                         "\t-h\tShow this help\n"
                         "\t-s\tStart busvard simulation\n"
                         "\t-c config\tUse this file as config file (default: /etc/tessaro.conf)\n"
                         "\t-D\tDump config and terminate\n"
                         "\t-P\tGenerate one message and terminate\n"
                         "\t-d dev\tUse serial device dev (default: /dev/ttymxc1\n"
                         "\t-r rate\tBaud rate for serial device (default: 9600)\n");
}

std::string read_file(const std::string &path)
{
    // If the file cannot be opened, nothing is read and the result is "".
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(lock_file, live_owner_stale_owner_and_our_own_pid)
{
    char templ[] = "/tmp/busvard-lock-XXXXXX";
    const std::string dir = mkdtemp(templ);
    const std::string path = dir + "/busvard.pid";

    // busvard's own style, as its main makes it.
    pidfile lock(path, {.newline = true, .own_unwritten = false});

    // A live process (our parent) holds it: its pid comes back, the file stays.
    std::ofstream(path) << getppid() << "\n";
    // The test's parent is alive, so claim() returns its pid and leaves the file as it was.
    EXPECT_EQ(lock.claim(), getppid());
    EXPECT_EQ(read_file(path), std::to_string(getppid()) + "\n");

    // A process that is gone: the file is ours now.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    // Reaping the child means its pid no longer exists, not even as a zombie, so claim() has to
    // treat that file as stale.
    waitpid(child, nullptr, 0);
    std::ofstream(path) << child << "\n";
    // claim() returns 0 when it takes the lock, and it rewrites the file with our own pid.
    EXPECT_EQ(lock.claim(), 0);
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");

    // Our own pid, left by an earlier run: stale as well. Garbage likewise.
    EXPECT_EQ(lock.claim(), 0);
    std::ofstream(path) << "garbage";
    // Contents that are not a pid count as stale too.
    EXPECT_EQ(lock.claim(), 0);

    lock.release();
    EXPECT_EQ(access(path.c_str(), F_OK), -1) << "removed";
    std::ofstream(path) << "someone else's";
    // release() removes the file only while it still holds our pid, so another owner's contents
    // survive.
    lock.release(); // idempotent: the path is no longer ours
    EXPECT_EQ(read_file(path), "someone else's");
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

} // namespace
