// Reading what a modem answers, and the lock files of other modem users.
#include "modem/at_modem.h"
#include "modem/sms_worker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

TEST(at_answer, the_last_result_line_decides)
{
    struct {
        const char *answer;
        int result;
    } cases[] = {
        {"at\r\r\nOK\r\n", AT_OK},
        {"\r\nERROR\r\n", AT_ERROR},
        {"at+cmgs=\"1\"\r\r\n> ", AT_PROMPT},
        {"\r\nOK\r\n\r\nERROR\r\n", AT_ERROR},
        {"\r\nERROR\r\n\r\nOK\r\n", AT_OK},
        {"\r\n+CMS ERROR: 500\r\n", AT_OTHER},
        {"\r\n+CMGS: 5\r\n\r\nOK", AT_OK},
        {"OKAY", AT_OK}, // a line beginning with OK
        {"", AT_OTHER},
        {"\x1a\r\n>", AT_PROMPT},
    };
    for (const auto &c : cases)
        EXPECT_EQ(at_classify(c.answer), c.result) << c.answer;
}

std::string listing(const std::string &entries) { return "at+cmgl=\"all\"\r" + entries + "\r\n\r\nOK\r\n"; }

TEST(at_listing, entries_in_order_with_their_text)
{
    const auto found = sms_parse_listing(listing(
        "\r\n+CMGL: 1,\"REC UNREAD\",\"+41791112233\",,\"26/12/13,05:00:00+04\"\r\nrelay 1 on"
        "\r\n+CMGL: 7,\"REC READ\",\"+41 79 <b>\\\"x\\\"\",,\"26/12/13,05:00:00+04\"\r\nline 1\r\nline 2"));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].index, 1);
    EXPECT_EQ(found[0].sender, "+41791112233");
    EXPECT_EQ(found[0].text, "relay 1 on");
    EXPECT_EQ(found[1].index, 7);
    EXPECT_EQ(found[1].sender, "+41 79 bx");
    EXPECT_EQ(found[1].text, "line 1\r\nline 2");
}

TEST(at_listing, hostile_and_broken_answers)
{
    // Without the final OK nothing is taken.
    EXPECT_TRUE(sms_parse_listing("\r\n+CMGL: 1,\"REC READ\",\"+4179\",,\"x\"\r\nhello\r\n").empty());
    // A text that mentions +CMGL: in the middle of a line stays one message.
    auto found = sms_parse_listing(listing("\r\n+CMGL: 1,\"REC READ\",\"+4179\",,\"x\"\r\nsay +CMGL: 2,a,b,c"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text, "say +CMGL: 2,a,b,c");
    // An entry repeated by a late answer to an earlier listing counts once.
    found = sms_parse_listing(listing("\r\n+CMGL: 3,\"REC READ\",\"+4179\",,\"x\"\r\nA"
                                      "\r\n+CMGL: 3,\"REC READ\",\"+4179\",,\"x\"\r\nA"));
    EXPECT_EQ(found.size(), 1u);
    // Too few fields in a header ends the listing there.
    found = sms_parse_listing(listing("\r\n+CMGL: 1,\"REC READ\",\"+4179\",,\"x\"\r\nA\r\n+CMGL: 2\r\nB"
                                      "\r\n+CMGL: 3,\"REC READ\",\"+4179\",,\"x\"\r\nC"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text, "A");
    // Long senders and texts are cut.
    found = sms_parse_listing(listing("\r\n+CMGL: 1,\"REC READ\",\"" + std::string(50, '1') + "\"\r\n" +
                                      std::string(300, 'x')));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].sender, std::string(34, '1'));
    EXPECT_EQ(found[0].text, std::string(199, 'x'));
    // Noise.
    EXPECT_TRUE(sms_parse_listing(std::string("\0\xff+CM\x1a\r\nGL: ,,\xfe\r\n\r\nOK", 21)).empty());
}

TEST(at_read, sender_and_whole_text_of_one_message)
{
    struct {
        const char *name;
        std::string answer;
        bool ok;
        const char *sender, *text;
    } cases[] = {
        {"plain", "at+cmgr=1\r\r\n+CMGR: \"REC READ\",\"+41791112233\",,\"26/12/13,05:00:00+04\"\r\nrelay 1 on\r\n\r\nOK\r\n",
         true, "+41791112233", "relay 1 on"},
        // A text line that imitates a listing entry or a header stays text.
        {"imitation", "\r\n+CMGR: \"REC READ\",\"+4179000\",,\"x\"\r\nhi\r\n+CMGL: 9,\"REC READ\",\"+4179111\",,\"x\"\r\n"
                      "+CMGR: \"REC READ\",\"+4179111\"\r\nrelay\r\n\r\nOK\r\n",
         true, "+4179000", "hi\r\n+CMGL: 9,\"REC READ\",\"+4179111\",,\"x\"\r\n+CMGR: \"REC READ\",\"+4179111\"\r\nrelay"},
        // A comma inside the quoted sender does not shift the fields.
        {"comma", "\r\n+CMGR: \"REC READ\",\"Bank, Inc\",,\"x\"\r\ntext\r\n\r\nOK\r\n", true, "Bank Inc", "text"},
        {"empty text", "\r\n+CMGR: \"REC READ\",\"+4179\",,\"x\"\r\n\r\nOK\r\n", true, "+4179", ""},
        {"long", "\r\n+CMGR: \"REC READ\",\"" + std::string(50, '1') + "\"\r\n" + std::string(300, 'x') + "\r\n\r\nOK",
         true, "1111111111111111111111111111111111", nullptr},
        {"no such message", "\r\n+CMS ERROR: 321\r\n", false, "", ""},
        {"no final OK", "\r\n+CMGR: \"REC READ\",\"+4179\"\r\nhello\r\n", false, "", ""},
        {"header after OK", "\r\n\r\nOK\r\n+CMGR: \"REC READ\",\"+4179\"\r\nx", false, "", ""},
        {"noise", std::string("\0\xff+CMGR\x1a\r\n\r\nOK", 14), false, "", ""},
    };
    for (const auto &c : cases) {
        sms_listed read;
        read.index = 4;
        EXPECT_EQ(sms_parse_read(c.answer, read), c.ok) << c.name;
        EXPECT_EQ(read.index, 4) << c.name;
        EXPECT_EQ(read.sender, c.sender) << c.name;
        EXPECT_EQ(read.text, c.text ? std::string(c.text) : std::string(199, 'x')) << c.name;
    }
}

TEST(at_text, control_bytes_never_reach_the_modem_in_a_message)
{
    EXPECT_EQ(at_sms_clean_text("a\x1a" "b\x1b" "c\x07" "d\r\ne\x7f" "f\tg"), "abcd\nefg");
    EXPECT_EQ(at_sms_clean_text("Gr\xc3\xbc" "ezi"), "Gr\xc3\xbc" "ezi");
    struct {
        const char *phone;
        bool ok;
    } numbers[] = {{"+41791112233", true}, {"079 111 22 33", true}, {"Bank", true}, {"", false},
                   {"\"", false},          {"1\r2", false},       {"1\"\r\nat+cmgd=1,4\r", false}};
    for (const auto &n : numbers)
        EXPECT_EQ(at_phone_acceptable(n.phone), n.ok) << n.phone;
}

class at_lock : public ::testing::Test {
protected:
    std::string dir, base;
    void SetUp() override
    {
        char name[] = "/tmp/at-lock-XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        dir = name;
        base = dir + "/sms";
    }
    void TearDown() override
    {
        unlink(base.c_str());
        for (int slot = 0; slot < 3; ++slot)
            unlink((base + std::to_string(slot)).c_str());
        rmdir(dir.c_str());
    }
    void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
    bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
};

TEST_F(at_lock, live_dead_and_unreadable_holders)
{
    EXPECT_FALSE(at_lock_held(base.c_str(), 1));
    write(base + "1", std::to_string(getpid()));
    EXPECT_TRUE(at_lock_held(base.c_str(), 1));
    EXPECT_FALSE(at_lock_held(base.c_str(), 2)); // the other modem is free

    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    write(base + "1", std::to_string(gone));
    EXPECT_FALSE(at_lock_held(base.c_str(), 1)); // stale: removed
    EXPECT_FALSE(exists(base + "1"));

    for (const char *text : {"", "garbage", "0", "-1"}) {
        write(base + "1", text);
        EXPECT_TRUE(at_lock_held(base.c_str(), 1)) << '"' << text << '"';
        EXPECT_TRUE(exists(base + "1"));
    }
    unlink((base + "1").c_str());
    write(base, "");
    EXPECT_TRUE(at_lock_held(base.c_str(), 0)); // the lock without slot holds every modem
    EXPECT_TRUE(at_lock_held(base.c_str(), 1));
}

// The dialogue's deadlines count milliseconds of the monotonic clock, which starts at
// boot: they must stay exact for a device that has been up for weeks or years, also where
// a long holds only 32 bits.
TEST(at_clock, milliseconds_of_long_uptimes)
{
    struct {
        time_t sec;
        long nsec;
        std::int64_t ms;
    } cases[] = {
        {0, 0, 0},
        {0, 999999999, 999},
        {2147483, 647000000, 2147483647LL},    // 24.8 days: the last millisecond a 32-bit long holds
        {2147483, 648000000, 2147483648LL},    // and the first it does not
        {4294967, 296999999, 4294967296LL},    // 49.7 days
        {31536000, 500000000, 31536000500LL}, // a year
    };
    for (const auto &c : cases) {
        timespec t{};
        t.tv_sec = c.sec;
        t.tv_nsec = c.nsec;
        EXPECT_EQ(at_milliseconds(t), c.ms) << c.sec << " s " << c.nsec << " ns";
    }
}

} // namespace
