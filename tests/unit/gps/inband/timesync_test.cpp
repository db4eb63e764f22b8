// Clock and RTC from RMC sentences with a driven wall clock: the clock requests are
// recorded, never made; and the fix health check that restarts the receiver cold.
#include "inband_fixture.h"

#include "gps/timesync.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Every clock request the time sync makes, in order. rtc_present false makes the RTC read fail
// with -1, and rtc is the UTC time that read returns.
struct clock_record {
    std::vector<timeval> set, adjusted;
    std::vector<tm> rtc_set;
    bool rtc_present = true;
    time_t rtc = 0;
};
// Kept at namespace scope so the captureless lambdas below can reach it. timesync_test::SetUp
// resets it for each test.
clock_record record;

// Filled in field order: set the clock, adjust it, read the RTC, set the RTC. Each one records the
// request and reports success, so no real clock is touched.
const timesync_clock recording = {
    [](const timeval *t) { record.set.push_back(*t); return 0; },
    [](const timeval *d) { record.adjusted.push_back(*d); return 0; },
    [](tm *t) {
        if (!record.rtc_present)
            return -1;
        gmtime_r(&record.rtc, t);
        return 0;
    },
    [](const tm *t) { record.rtc_set.push_back(*t); return 0; },
};

// 2024-03-24 20:42:21 UTC, the time of the RMC sentence below.
constexpr time_t gps_time = 1711312941;
const std::string rmc = "$GNRMC,204221.00,A,4624.27601,N,11701.24518,W,0.045,,240324,,,A*73\r\n";

// Fields are counted by commas, so index 0 is "$GNRMC", 1 the time, 2 the status, 3 the latitude
// and 9 the date. The field ends at the next ',' or '*', so the checksum is left as it was.
// Example: with_field(rmc, 2, "V") turns ",A," into ",V,".
std::string with_field(std::string sentence, int index, const std::string &value)
{
    std::size_t start = 0;
    for (int i = 0; i < index; ++i)
        start = sentence.find(',', start) + 1;
    const std::size_t end = sentence.find_first_of(",*", start);
    return sentence.replace(start, end - start, value);
}

timeval at(time_t seconds, suseconds_t micro = 0) { return timeval{seconds, micro}; }

struct dispatched {
    int reply_fd;
    std::string name, argument;
};
std::vector<dispatched> dispatches;

// Stands in for gpio_gps_dispatch in health_test and keeps each call. A null argument is stored as
// "".
int record_dispatch(gps_service *, int reply_fd, const char *name, const char *argument)
{
    dispatches.push_back({reply_fd, name, argument ? argument : ""});
    return 0;
}

class timesync_test : public inband_test {
protected:
    // The base SetUp resets the time sync first, and only then is the record cleared and the
    // recording clock installed.
    void SetUp() override
    {
        inband_test::SetUp();
        record = clock_record();
        record.rtc = gps_time; // an RTC that is right unless a test says otherwise
        gpio_gps_timesync_set_clock(&recording);
    }
    void feed(const std::string &sentence, timeval now) { gpio_gps_timesync_sentence(&gps, sentence, now); }
};

// The offset is 40 s, above the slew range, so the first four sentences are only counted. On the
// fifth, gps_time - now is 40 - 0.3 = 39.7 s: the clock is set to the sentence's own time (0 µs)
// and the log gives the whole seconds, 39.
TEST_F(timesync_test, a_large_offset_is_applied_only_the_fifth_time_in_a_row)
{
    for (int i = 1; i <= 4; ++i) {
        feed(rmc, at(gps_time - 40));
        EXPECT_TRUE(record.set.empty()) << "sentence " << i;
        EXPECT_TRUE(record.adjusted.empty()) << "sentence " << i;
    }
    feed(rmc, at(gps_time - 40, 300000));
    ASSERT_EQ(record.set.size(), 1u);
    EXPECT_EQ(record.set[0].tv_sec, gps_time);
    EXPECT_EQ(record.set[0].tv_usec, 0);
    EXPECT_EQ(count_log(LOG_INFO, "Jumping clock by 39s\n"), 1) << "whole seconds of 39.7 s";
    // Still off (the jump was recorded, not made): every further one is applied as well.
    feed(rmc, at(gps_time + 3600));
    ASSERT_EQ(record.set.size(), 2u);
    EXPECT_EQ(count_log(LOG_INFO, "Jumping clock by -3600s\n"), 1);
    EXPECT_TRUE(record.adjusted.empty());
}

// Four sentences 40 s ahead, then one only 3 s off, which is slewed and restarts the count. So
// four at -31 s (above 30, so large) set nothing, and only the fifth does.
TEST_F(timesync_test, a_small_offset_in_between_starts_the_count_again)
{
    for (int i = 0; i < 4; ++i)
        feed(rmc, at(gps_time + 40));
    feed(rmc, at(gps_time - 3));
    for (int i = 0; i < 4; ++i)
        feed(rmc, at(gps_time - 31));
    EXPECT_TRUE(record.set.empty());
    ASSERT_EQ(record.adjusted.size(), 1u);
    feed(rmc, at(gps_time - 31));
    EXPECT_EQ(record.set.size(), 1u);
}

struct slew_case {
    timeval now;
    long seconds, micro; // the adjtime request
};

// The request is gps_time - now, split into seconds and microseconds of the same sign. For
// example, now = gps_time - 3 + 0.25 s gives 2.75 s = {2, 750000}, and now = gps_time + 3.5 s
// gives {-3, -500000}. Exactly 30 s is still slewed, and a zero offset still makes a zero request.
TEST_F(timesync_test, offsets_up_to_30_seconds_are_slewed_at_once)
{
    const slew_case cases[] = {
        {at(gps_time - 3), 3, 0},
        {at(gps_time - 3, 250000), 2, 750000},
        {at(gps_time + 3, 500000), -3, -500000},
        {at(gps_time - 30, 0), 30, 0},
        {at(gps_time + 30, 999999), -30, -999999},
        {at(gps_time), 0, 0},
    };
    for (const slew_case &c : cases) {
        record.adjusted.clear();
        feed(rmc, c.now);
        ASSERT_EQ(record.adjusted.size(), 1u) << c.now.tv_sec - gps_time;
        EXPECT_EQ(record.adjusted[0].tv_sec, c.seconds) << c.now.tv_sec - gps_time;
        EXPECT_EQ(record.adjusted[0].tv_usec, c.micro) << c.now.tv_sec - gps_time;
    }
    EXPECT_TRUE(record.set.empty());
}

TEST_F(timesync_test, sentences_without_a_usable_time_never_touch_a_clock)
{
    // An RTC 1000 s off, so an RTC write would show if any of these sentences were used.
    record.rtc = gps_time - 1000;
    const std::string ignored[] = {
        with_field(rmc, 9, "240307"),                 // 2007: no date found yet
        with_field(rmc, 9, "010100"),                 // the receiver's power-on date
        with_field(rmc, 2, "V"),                      // no valid fix
        with_field(rmc, 1, ""),                       // no time
        with_field(rmc, 9, ""),                       // no date
        with_field(rmc, 1, "000000.00"),              // time 0
        "$GNGGA,204221.00,4624.27601,N,11701.24518,W,1,06,1.36,286.2,M,-18.2,M,,*77\r\n",
        "$PUBX,04,204221.00,240324,..." ,
    };
    // Five passes: if any ignored sentence counted as a large offset, the fifth would set the
    // clock.
    for (int i = 0; i < 5; ++i)
        for (const std::string &s : ignored)
            feed(s, at(gps_time - 3600));
    EXPECT_TRUE(record.set.empty());
    EXPECT_TRUE(record.adjusted.empty());
    EXPECT_TRUE(record.rtc_set.empty());
    // Year 08 and any talker of the G family are used.
    for (int i = 0; i < 5; ++i)
        feed(with_field(rmc, 9, "240308"), at(gps_time));
    EXPECT_EQ(record.set.size(), 1u) << "2008 is 16 years off: applied the fifth time";
    // The talker is swapped by keeping everything from the first comma. With now equal to
    // gps_time, it gives one zero slew.
    feed("$GPRMC" + rmc.substr(6), at(gps_time));
    EXPECT_EQ(record.adjusted.size(), 1u);
}

TEST_F(timesync_test, the_rtc_is_set_when_more_than_two_seconds_off)
{
    struct {
        bool present;
        time_t rtc;
        bool set;
    } cases[] = {
        {true, gps_time, false},     {true, gps_time - 2, false}, {true, gps_time + 2, false},
        {true, gps_time - 3, true},  {true, gps_time + 86400, true}, {false, 0, false},
    };
    // Offsets of ±2 s leave the RTC alone and -3 s sets it. A failed RTC read means no write. Each
    // case feeds at gps_time, so only the RTC varies.
    for (const auto &c : cases) {
        record.rtc_present = c.present;
        record.rtc = c.rtc;
        record.rtc_set.clear();
        feed(rmc, at(gps_time));
        ASSERT_EQ(record.rtc_set.size(), c.set ? 1u : 0u) << c.rtc - gps_time;
        if (c.set) {
            tm expected{};
            gmtime_r(&gps_time, &expected);
            const tm &got = record.rtc_set[0];
            // tm fields count years from 1900 and months from 0. The weekday is checked against
            // gmtime_r rather than a fixed number.
            EXPECT_EQ(got.tm_year, 124);
            EXPECT_EQ(got.tm_mon, 2);
            EXPECT_EQ(got.tm_mday, 24);
            EXPECT_EQ(got.tm_hour, 20);
            EXPECT_EQ(got.tm_min, 42);
            EXPECT_EQ(got.tm_sec, 21);
            EXPECT_EQ(got.tm_wday, expected.tm_wday);
        }
    }
}

class health_test : public timesync_test {
protected:
    // Swaps the global dispatch hook for the recorder. TearDown restores it before the base
    // TearDown runs.
    void SetUp() override
    {
        timesync_test::SetUp();
        dispatches.clear();
        saved = gpio_gps_dispatch;
        gpio_gps_dispatch = record_dispatch;
    }
    void TearDown() override
    {
        gpio_gps_dispatch = saved;
        timesync_test::TearDown();
    }
    // Ten RMC sentences of which `positions` carry a latitude (fix or not).
    void round(int positions)
    {
        // Sentences without a position have an empty latitude and status V. With 10 sentences,
        // `positions` of them carry the full fix.
        for (int i = 0; i < 10; ++i)
            feed(i < positions ? rmc : with_field(with_field(rmc, 3, ""), 2, "V"), at(gps_time));
    }
    decltype(gpio_gps_dispatch) saved = nullptr;
    const std::string restart_log = "gps health check: error detected for 5 times, execute gps cold start";
};

// Four positions out of ten fail a round. The fifth failing round in a row dispatches "gpsrestart
// cold" with reply descriptor 1, and the count starts again from zero.
TEST_F(health_test, five_rounds_with_a_fix_coming_and_going_restart_the_receiver_cold_once)
{
    for (int i = 0; i < 4; ++i)
        round(4);
    EXPECT_TRUE(dispatches.empty());
    round(4);
    ASSERT_EQ(dispatches.size(), 1u);
    EXPECT_EQ(dispatches[0].name, "gpsrestart");
    EXPECT_EQ(dispatches[0].argument, "cold");
    EXPECT_EQ(dispatches[0].reply_fd, 1);
    EXPECT_EQ(count_log(LOG_INFO, restart_log), 1);
    for (int i = 0; i < 4; ++i)
        round(4);
    EXPECT_EQ(dispatches.size(), 1u) << "the count starts again after a restart";
    round(4);
    EXPECT_EQ(dispatches.size(), 2u);
}

TEST_F(health_test, only_two_to_six_positions_of_ten_count_as_a_failing_round)
{
    const struct {
        int positions;
        bool fails;
    } cases[] = {{0, false}, {1, false}, {2, true}, {6, true}, {7, false}, {10, false}};
    // Each case first alternates a clean round with the tested one. Then five tested rounds in a
    // row show whether that round counts as failing: 2 and 6 do, while 0, 1, 7 and 10 do not.
    for (const auto &c : cases) {
        dispatches.clear();
        for (int i = 0; i < 5; ++i) {
            round(0); // a clean start for every case
            round(c.positions);
        }
        // The clean rounds in between keep the count at one.
        EXPECT_TRUE(dispatches.empty()) << c.positions;
        for (int i = 0; i < 5; ++i)
            round(c.positions);
        EXPECT_EQ(dispatches.size(), c.fails ? 1u : 0u) << c.positions;
    }
}

TEST_F(health_test, the_reader_counts_every_sentence_however_the_pipe_cuts_them)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    // 50 sentences with 4 positions in each 10, written as the drain does: several per
    // write; the reader sees them in reads of its own size.
    std::string stream;
    for (int r = 0; r < 5; ++r)
        for (int i = 0; i < 10; ++i)
            stream += i < 4 ? rmc : with_field(rmc, 3, "");
    // 777-byte pieces cut sentences in the middle. After each write the reader runs until FIONREAD
    // reports nothing waiting, so the pipe never fills between writes. Five failing rounds of ten
    // give exactly one restart.
    for (std::size_t at = 0; at < stream.size(); at += 777) {
        const std::string piece = stream.substr(at, 777);
        ASSERT_EQ(write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        while (true) {
            gpio_gps_timesync_read(fds[0], &gps);
            int waiting = 0;
            ioctl(fds[0], FIONREAD, &waiting);
            if (waiting == 0)
                break;
        }
    }
    EXPECT_EQ(dispatches.size(), 1u);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(health_test, the_daemon_dispatches_the_restart_through_its_command_table)
{
    // Puts back the dispatch saved in SetUp, which the fixture's in-band set-up installed. The
    // restart must be logged, and no error saying a dispatch was missing may appear.
    gpio_gps_dispatch = saved; // the core's dispatch, installed by the in-band set-up
    for (int i = 0; i < 5; ++i)
        round(4);
    EXPECT_EQ(count_log(LOG_INFO, restart_log), 1);
    EXPECT_EQ(count_log(LOG_ERR, "gps health check: no command dispatch for the cold start\n"), 0);
}

} // namespace
