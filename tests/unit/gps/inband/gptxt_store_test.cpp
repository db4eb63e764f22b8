// The GPTXT file: one sentence per kind, newest first, clean age, write-out timer and
// what a re-read does to it. The wall clock is driven by the test.
#include "inband_fixture.h"

#include "gps/gptxt.h"
#include "gps/gptxt_store.h"
#include "gps/ingest.h"
#include "gps/targets.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

// A fake wall clock installed through gpio_gps_set_clock. It is a file-scope global, so SetUp puts
// it back to 1000 for every test.
int now = 1000;
int clock_now() { return now; }

class gptxt_store_test : public inband_test {
protected:
    std::string file;

    void SetUp() override
    {
        inband_test::SetUp();
        now = 1000;
        gpio_gps_set_clock(clock_now);
        file = dir + "/gptxt";
        gps.gptxt->path = file;
        // Write-out every 10 s; entries whose age reaches 60 s are dropped at a write-out.
        gps.gptxt->writeout = 10;
        gps.gptxt->clean = 60;
    }
    // Wraps the content in a full GPTXT sentence and enqueues it the way the ingest would.
    void queue(const std::string &content)
    {
        const std::string s = gpio_gptxt_get_string(content);
        gpio_gps_enqueue(&gps, s.data(), static_cast<int>(s.size()));
    }
    std::string contents() const
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists() const { return access(file.c_str(), F_OK) == 0; }
    // Returns 1 if a write-out timer for this service exists and 0 if not. It does not count
    // duplicates. const_cast is needed because `gps` is const inside a const member.
    int timers() const
    {
        return sys_timer_find(gpio_gptxt_writeout, const_cast<gps_service *>(&gps)) != nullptr;
    }
};

// The kind is the field between the first and second comma of the sentence, "IO" for
// "$GPTXT,IO,1,1,0". A new kind goes to the front, and a repeated kind replaces its entry where it
// stands. That is why IO, though updated last, stays behind DIP and CAN.
TEST_F(gptxt_store_test, the_file_holds_the_newest_sentence_of_each_kind_newest_kind_first)
{
    gpio_gptxt_writeout_arm(&gps);
    queue("IO,1,1,0");
    ++now;
    queue("CAN,speed,50.5km/h");
    queue("HELLO"); // no second comma: no kind, not kept
    queue("DIP,1,1,0,0,1,1");
    ++now;
    queue("IO,0,1,1"); // replaces the first, in its place
    tick(4);
    EXPECT_FALSE(exists()) << "the first write-out comes after 1 s";
    tick(1);
    EXPECT_EQ(contents(), gpio_gptxt_get_string("DIP,1,1,0,0,1,1") + gpio_gptxt_get_string("CAN,speed,50.5km/h") +
                              gpio_gptxt_get_string("IO,0,1,1"));
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The file is left read-only, 0444.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST_F(gptxt_store_test, of_two_io_sentences_a_second_apart_only_the_second_is_written)
{
    gpio_gptxt_writeout_arm(&gps);
    queue("IO,1,1,0");
    ++now;
    queue("IO,0,1,0");
    tick(5);
    EXPECT_EQ(contents(), gpio_gptxt_get_string("IO,0,1,0"));
}

// OLD (1000) and NEW (1059) are both written. At 1060 OLD's age equals clean, and that is already
// enough to drop it.
TEST_F(gptxt_store_test, entries_reaching_the_clean_age_are_dropped_instead_of_written)
{
    gpio_gptxt_writeout_arm(&gps);
    queue("OLD,a");
    now += 59;
    queue("NEW,b");
    tick(5);
    EXPECT_EQ(contents(), gpio_gptxt_get_string("NEW,b") + gpio_gptxt_get_string("OLD,a"));
    ++now; // OLD is 60 s old now
    queue("NEWER,c");
    tick(40);
    EXPECT_EQ(contents(), gpio_gptxt_get_string("NEWER,c") + gpio_gptxt_get_string("NEW,b"));
    EXPECT_EQ(gps.gptxt->entries.size(), 2u);
}

// With clean 0 every entry's age reaches the limit at once. The file is still created, but it is
// empty.
TEST_F(gptxt_store_test, clean_age_zero_drops_every_entry_at_its_first_write_out)
{
    gps.gptxt->clean = 0;
    gpio_gptxt_writeout_arm(&gps);
    queue("IO,1,1");
    tick(5);
    EXPECT_TRUE(exists());
    EXPECT_EQ(contents(), "");
    EXPECT_TRUE(gps.gptxt->entries.empty());
}

TEST_F(gptxt_store_test, nothing_new_means_no_write_out)
{
    gpio_gptxt_writeout_arm(&gps);
    queue("IO,1,1");
    // The sentence arrived at 1000 and the write-out happens at 1005. After that, no sentence is
    // newer than the last write-out until IO,0,0 at 1025.
    now += 5; // the write-out is later than the last sentence (whole seconds)
    tick(5);
    ASSERT_TRUE(exists());
    ASSERT_EQ(unlink(file.c_str()), 0);
    now += 20;
    tick(40);
    EXPECT_FALSE(exists()) << "no sentence since the last write-out";
    queue("IO,0,0");
    tick(40);
    EXPECT_EQ(contents(), gpio_gptxt_get_string("IO,0,0"));
}

TEST_F(gptxt_store_test, an_unopenable_file_is_logged_and_tried_at_the_next_write_out)
{
    // The directory does not exist. Each write-out that has something new logs the open error
    // again, once after 5 ticks and again after 40 more.
    gps.gptxt->path = dir + "/missing/gptxt";
    gpio_gptxt_writeout_arm(&gps);
    queue("IO,1,1");
    tick(5);
    EXPECT_EQ(count_log(LOG_ERR, "Failed to open GPTXT-File <" + dir + "/missing/gptxt>: No such file or directory\n"), 1);
    tick(40);
    EXPECT_EQ(count_log(LOG_ERR, "Failed to open GPTXT-File <" + dir + "/missing/gptxt>: No such file or directory\n"), 2);
}

TEST_F(gptxt_store_test, without_interval_or_path_nothing_is_kept_or_written)
{
    // With a zero interval, arming creates no timer and queued sentences are not stored at all.
    gps.gptxt->writeout = 0;
    gpio_gptxt_writeout_arm(&gps);
    queue("IO,1,1");
    EXPECT_TRUE(gps.gptxt->entries.empty());
    EXPECT_EQ(timers(), 0);
    gps.gptxt->writeout = 10;
    // With no path, sentences are still stored, but no write-out writes them.
    gps.gptxt->path.reset();
    gpio_gptxt_writeout_arm(&gps);
    queue("IO,1,1");
    tick(50);
    EXPECT_EQ(gps.gptxt->entries.size(), 1u) << "kept, but nowhere to write";
}

TEST_F(gptxt_store_test, a_reread_keeps_the_timer_and_entries_or_clears_both)
{
    gpio_gptxt_writeout_arm(&gps);
    queue("IO,1,1");
    tick(5);
    // New interval 2 s: the timer stays (one of it), the entries stay, the new interval holds.
    gps.gptxt->writeout = 2;
    // A re-read with a nonzero interval keeps the single existing timer and the stored entries,
    // and the next write-out uses the new 2 s interval.
    gpio_gptxt_writeout_reread(&gps);
    EXPECT_EQ(timers(), 1);
    EXPECT_EQ(gps.gptxt->entries.size(), 1u);
    ASSERT_EQ(unlink(file.c_str()), 0);
    ++now;
    queue("CAN,x,1");
    tick(5);
    EXPECT_TRUE(exists()) << "written within 1 s of the re-read";
    ASSERT_EQ(unlink(file.c_str()), 0);
    queue("CAN,x,2");
    tick(8);
    EXPECT_TRUE(exists()) << "and every 2 s after it";
    EXPECT_EQ(contents(), gpio_gptxt_get_string("CAN,x,2") + gpio_gptxt_get_string("IO,1,1"));

    // Interval 0: timer gone, entries gone, the file written once, empty, at once.
    gps.gptxt->writeout = 0;
    // A re-read with interval 0 clears the entries, writes the file once, empty, and removes the
    // timer. Later sentences are not stored.
    gpio_gptxt_writeout_reread(&gps);
    EXPECT_EQ(contents(), "");
    EXPECT_TRUE(gps.gptxt->entries.empty());
    tick(2);
    EXPECT_EQ(timers(), 0);
    queue("IO,1,1");
    EXPECT_TRUE(gps.gptxt->entries.empty());

    // And back: a new timer.
    gps.gptxt->writeout = 10;
    gpio_gptxt_writeout_reread(&gps);
    EXPECT_EQ(timers(), 1);
}

TEST_F(gptxt_store_test, many_kinds_push_out_the_oldest)
{
    // The limit is 3 kinds. "A,2" updates A in place, so A stays the oldest kind. D, a fourth
    // kind, then pushes A out with a warning, which leaves D, C, B.
    gpio_gptxt_set_store_max(3);
    for (const char *kind : {"A,1", "B,1", "C,1", "A,2", "D,1"})
        queue(kind);
    ASSERT_EQ(gps.gptxt->entries.size(), 3u);
    std::vector<std::string> keys;
    for (const auto &e : gps.gptxt->entries)
        keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"D", "C", "B"})) << "A was updated in place, so the oldest";
    EXPECT_EQ(count_log(LOG_WARNING, "GPTXT store full (3 kinds), dropping <A>\n"), 1);
}

} // namespace
