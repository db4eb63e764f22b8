// File targets: opening once the system is up, directory creation, the root-partition
// limits and rotation with renumbering of the older files.
#include "outputs_fixture.h"

#include "gps/deliver.h"
#include "gps/file_target.h"
#include "gps/gps.h"
#include "runtime/loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace {

// Each command the compress runner was asked to run, with " [shell]" appended when use_shell is
// set. The list is cleared in SetUp and at the start of each rotation case.
std::vector<std::string> commands;
// The mount probe returns the negation of this flag.
bool on_root_partition = false;

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates or truncates the file with text. The temporary ofstream flushes and closes at the end of
// the statement.
void put(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

class file_target_test : public outputs_test {
protected:
    std::string dir;
    std::string marker;

    void SetUp() override
    {
        outputs_test::SetUp();
        // mkdtemp replaces the XXXXXX in place, so the name must be a writable array.
        char name[] = "/tmp/gpsout_filesXXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        marker = dir + "/tessaro.run";
        // While this marker file exists, file targets may open; the first test removes it.
        put(marker, "");
        gpio_gps_set_run_marker(marker.c_str());
        on_root_partition = false;
        // The hooks are captureless lambdas converted to function pointers, so their state lives
        // in the globals above.
        gpio_gps_set_mount_probe([](const char *) { return !on_root_partition; });
        commands.clear();
        gpio_gps_set_compress_runner([](const char *command, int use_shell) {
            commands.push_back(std::string(command) + (use_shell ? " [shell]" : ""));
            return 0;
        });
    }
    void TearDown() override
    {
        outputs_test::TearDown();
        // The hooks are reset after the outputs teardown, so later tests get the defaults.
        gpio_gps_set_run_marker(nullptr);
        gpio_gps_set_mount_probe(nullptr);
        gpio_gps_set_compress_runner(nullptr);
        std::system(("rm -rf " + dir).c_str());
    }
    gps_target &file_target(const std::string &name, long limit, int count)
    {
        // File targets take no address: only path, limit and count are set.
        gps_target &t = add_target(GPS_TARGET_FILE);
        t.path = dir + "/" + name;
        t.limit = limit;
        t.count = count;
        return t;
    }
    std::set<std::string> files() const
    {
        std::set<std::string> all;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            all.insert(e.path().filename().string());
        // The marker is dropped from the set so that only log files are compared.
        all.erase("tessaro.run");
        return all;
    }
};

TEST_F(file_target_test, waits_for_the_system_and_creates_missing_directories)
{
    unlink(marker.c_str());
    gps_target &t = file_target("a/b/gps.log", 1000, 5);
    gpio_gps_open_targets(&service);
    // Without the marker, opening only logs and leaves fd 0. The delivery then schedules a reopen,
    // and that reopen opens the file on the 21st tick once the marker is back.
    EXPECT_EQ(t.fd, 0);
    EXPECT_EQ(count_logs(LOG_INFO, "SYS not up, do not open file_target yet\n"), 1);
    deliver("$GPRMC,early\r\n");
    EXPECT_TRUE(service.reopen_scheduled);
    put(marker, "");
    tick(21);
    ASSERT_GT(t.fd, 0);
    struct stat info{};
    ASSERT_EQ(stat((dir + "/a/b").c_str(), &info), 0);
    // After the file-type bits are masked off, the created directories are 0755.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    deliver("$GPRMC,1\r\n");
    EXPECT_EQ(slurp(t.path), "$GPRMC,1\r\n");
}

TEST_F(file_target_test, mount_points_are_told_by_their_device)
{
    gpio_gps_set_mount_probe(nullptr);
    EXPECT_TRUE(gpio_gps_mkdir("/proc/self/status")); // /proc is a file system of its own
    struct stat self{}, root{};
    stat(dir.c_str(), &self);
    stat("/", &root);
    // Every directory of the temporary chain is on the file system of "/" unless the
    // temporary directory's tree is mounted.
    struct stat tmp{};
    stat("/tmp", &tmp);
    // There is a mount along the chain if /tmp's device differs from that of "/", or the
    // directory's device differs from /tmp's. The helper's result must match that.
    const bool mounted = tmp.st_dev != root.st_dev || self.st_dev != tmp.st_dev;
    EXPECT_EQ(gpio_gps_mkdir((dir + "/x/y/file").c_str()), mounted);
}

struct root_case {
    long limit;
    int count;
    long limit_after;
    int count_after;
    std::vector<std::string> warnings;
};

TEST_F(file_target_test, root_partition_limits_and_their_warnings_once)
{
    const std::string warn = "*** WARNING: Saving GPS logfile %s on root partition!";
    // On the root partition, a limit above 0xA00000 or a count above 1 is lowered, with a warning
    // for each. Values already within the bounds stay, and only the first warning is logged.
    const root_case cases[] = {
        {20000000, 5, 0xA00000, 1,
         {"*** WARNING: Saving GPS logfile P on root partition!", "*** Limiting size of GPS logfile to 10MB!",
          "*** Limiting rotation of GPS logfile to 1"}},
        {0xA00000, 1, 0xA00000, 1, {"*** WARNING: Saving GPS logfile P on root partition!"}},
        {1000, 0, 1000, 0, {"*** WARNING: Saving GPS logfile P on root partition!"}},
    };
    on_root_partition = true;
    int n = 0;
    for (const auto &c : cases) {
        captured_log().clear();
        gps_target &t = file_target("root" + std::to_string(n++), c.limit, c.count);
        ASSERT_EQ(gpio_gps_file_open(&t), 0);
        EXPECT_EQ(t.limit, c.limit_after);
        EXPECT_EQ(t.count, c.count_after);
        std::vector<std::string> logged;
        for (const auto &l : captured_log()) {
            EXPECT_EQ(l.priority, LOG_WARNING);
            std::string text = l.text;
            // The path is replaced with P so the expected rows do not depend on the temporary
            // directory.
            if (auto at = text.find(t.path); at != std::string::npos)
                text.replace(at, t.path.size(), "P");
            logged.push_back(text);
        }
        EXPECT_EQ(logged, c.warnings) << c.limit;
        // Reopening keeps quiet.
        gpio_gps_target_close(&t);
        captured_log().clear();
        ASSERT_EQ(gpio_gps_file_open(&t), 0);
        EXPECT_TRUE(captured_log().empty());
    }
    // Not on the root partition: the configured values stay.
    on_root_partition = false;
    gps_target &big = file_target("big", 20000000, 5);
    ASSERT_EQ(gpio_gps_file_open(&big), 0);
    EXPECT_EQ(big.limit, 20000000);
    EXPECT_EQ(big.count, 5);
}

struct rotation_case {
    const char *name;
    int count;
    std::vector<std::string> before; // besides the log itself
    std::set<std::string> after;     // besides the log itself
    std::vector<std::pair<std::string, std::string>> contents;
};

TEST_F(file_target_test, rotation_renumbers_the_older_files)
{
    // Each "before" file holds its own name, so the content pairs show where a file moved. In the
    // first case, log.01.gz moved to log.02.gz and log.02.gz to log.03.gz, and log, which held
    // "stream", became log.01.
    const rotation_case cases[] = {
        {"compressed 1 and 2, count 3", 3, {"log.01.gz", "log.02.gz"}, {"log.01", "log.02.gz", "log.03.gz"},
         {{"log.02.gz", "log.01.gz"}, {"log.03.gz", "log.02.gz"}, {"log.01", "stream"}}},
        {"count 3 drops nothing beyond 3", 3, {"log.01.gz", "log.02.gz", "log.03.gz"},
         {"log.01", "log.02.gz", "log.03.gz"}, {{"log.03.gz", "log.02.gz"}}},
        {"uncompressed 1 moves too", 3, {"log.01", "log.02.gz"}, {"log.01", "log.02", "log.03.gz"},
         {{"log.02", "log.01"}, {"log.01", "stream"}}},
        {"count 1 keeps only the newest", 1, {"log.01.gz"}, {"log.01", "log.01.gz"},
         {{"log.01.gz", "log.01.gz"}, {"log.01", "stream"}}},
    };
    for (const auto &c : cases) {
        std::system(("rm -f " + dir + "/log*").c_str());
        service.targets.clear();
        commands.clear();
        for (const auto &f : c.before)
            put(dir + "/" + f, f);
        gps_target &t = file_target("log", 6, c.count); // "stream" reaches it
        gpio_gps_open_targets(&service);
        ASSERT_GT(t.fd, 0) << c.name;
        deliver("stream");
        tick(40); // a delay of 40 ticks runs on the 41st
        // Nothing has been compressed before the 41st tick.
        EXPECT_TRUE(commands.empty()) << c.name;
        tick(1);
        auto expected = c.after;
        expected.insert("log");
        EXPECT_EQ(files(), expected) << c.name;
        for (const auto &[file, text] : c.contents)
            EXPECT_EQ(slurp(dir + "/" + file), text) << c.name << " " << file;
        EXPECT_EQ(slurp(t.path), "") << c.name; // reopened, empty
        // Only the new log.01 is compressed, with the default "gzip -f", through the shell.
        EXPECT_EQ(commands, std::vector<std::string>{"gzip -f " + dir + "/log.01 [shell]"}) << c.name;
        gpio_gps_target_close(&t);
        sys_timer_cancel(gpio_gps_rotation_tick, &service); // the next case starts its own
        tick(1);
    }
}

TEST_F(file_target_test, rotation_below_the_limit_does_nothing_and_the_timer_ends_with_the_files)
{
    // "$GPRMC,1\r\n" is 10 bytes, under the limit of 100, so the first rotation tick leaves only
    // log. The 100 more bytes delivered later bring it to 110, and that rotates.
    gps_target &t = file_target("log", 100, 3);
    // This command replaces "gzip -f" in the compress command that is run.
    t.command = "bzip2 -9";
    gpio_gps_open_targets(&service);
    deliver("$GPRMC,1\r\n");
    tick(41);
    EXPECT_EQ(files(), std::set<std::string>{"log"});
    deliver(std::string(100, 'x'));
    tick(40);
    EXPECT_EQ(commands, std::vector<std::string>{"bzip2 -9 " + dir + "/log.01 [shell]"});
    gpio_gps_target_close(&t);
    // Closing the only file target does not cancel the rotation timer at once. The timer is gone
    // only after its next run.
    EXPECT_NE(sys_timer_find(gpio_gps_rotation_tick, &service), nullptr);
    tick(40);
    EXPECT_EQ(sys_timer_find(gpio_gps_rotation_tick, &service), nullptr);
}

// A log on a large card can pass 2 GiB (a big limit, or a file left from an earlier
// configuration): it is still opened, measured and rotated, also on the 32-bit device.
TEST_F(file_target_test, a_log_past_two_gigabytes_is_rotated)
{
    const std::string log = dir + "/log";
    ASSERT_EQ(std::system(("truncate -s 3G " + log).c_str()), 0); // sparse: no disk used
    // A limit of 1 << 30 lies below the 3 GiB size, so the first rotation tick rotates.
    gps_target &t = file_target("log", 1L << 30, 2);
    gpio_gps_open_targets(&service);
    ASSERT_GT(t.fd, 0);
    deliver("stream");
    tick(41);
    EXPECT_EQ(files(), (std::set<std::string>{"log", "log.01"}));
    // log.01 is the 3 GiB file plus the six bytes of "stream", which puts its size past 2^31.
    EXPECT_EQ(std::filesystem::file_size(dir + "/log.01"), (3ULL << 30) + 6);
    EXPECT_EQ(slurp(log), "");
    EXPECT_EQ(commands, std::vector<std::string>{"gzip -f " + dir + "/log.01 [shell]"});
    gpio_gps_target_close(&t);
}

TEST_F(file_target_test, an_unusual_file_name_reaches_the_shell_quoted)
{
    gps_target t;
    t.path = "/var/log/gps $(reboot)'x";
    // The whole path, including ".01", is wrapped in single quotes. An embedded quote is written
    // as '\'' and the "$(...)" is left as text. With no command set, "gzip -f" is used.
    EXPECT_EQ(gpio_gps_rotation_command(&t), "gzip -f '/var/log/gps $(reboot)'\\''x.01'");
    t.path = "/var/log/gps-1_a.log";
    t.command = "gzip -f";
    // This path of letters, digits, '/', '.', '-' and '_' is passed unquoted.
    EXPECT_EQ(gpio_gps_rotation_command(&t), "gzip -f /var/log/gps-1_a.log.01");
}

} // namespace
