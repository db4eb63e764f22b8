// AssistNow: the data file goes out in chunks of at most 640 bytes, each after the
// receiver accepted the one before, then a one-byte end marker; texts go to the log and
// to the connection that asked.
#include "ubx_fixture.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

// A fresh temporary directory holds the data file for each test and is removed in TearDown.
class assist : public ubx_test {
protected:
    std::string dir;
    std::string data; // the file's bytes

    void SetUp() override
    {
        ubx_test::SetUp();
        // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory, so parallel
        // test runs do not share files.
        char tmpl[] = "/tmp/ubx_assistXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        ubx_test::TearDown();
        // The recursive remove also deletes the data file and the FIFO that one test makes.
        std::system(("rm -rf " + dir).c_str());
    }
    std::string make_file(std::size_t size)
    {
        data.clear();
        for (std::size_t i = 0; i < size; ++i)
            data += static_cast<char>(i * 7 + i / 256);
        const std::string path = dir + "/alp.bin";
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    void load(const std::string &path)
    {
        // The command reads the path from gps.assist_now, so the path is set first.
        gps.assist_now = path;
        command(gpio_ubx_cmd_assist_load, "assist_load", nullptr);
    }
    // The receiver's answer to a chunk, class 0x0B id 0x50, has one payload byte: 1 accepts the
    // chunk and 0 refuses it.
    std::string answer(bool ok) { return frame(0x0B, 0x50, std::string(1, ok ? '\x01' : '\x00')); }
};

TEST_F(assist, a_1300_byte_file_goes_out_as_640_640_20_and_the_end_marker)
{
    load(make_file(1300));
    EXPECT_EQ(replies(), "INFO: Starting AssistNow transfer: " + dir + "/alp.bin (1300 bytes)\n");
    std::string received;
    std::vector<std::size_t> chunks;
    // Four steps cover three data chunks and the end marker, each released by the answer to the
    // chunk before.
    for (int step = 0; step < 4; ++step) {
        tick(); // the chunk timer of the answer before
        const auto frames = sent();
        ASSERT_EQ(frames.size(), 1u) << "step " << step;
        EXPECT_EQ(hex_text(frames[0].substr(2, 2)), "0B 50");
        chunks.push_back(payload(frames[0]).size());
        received += payload(frames[0]);
        // Three more ticks with no answer prove that the next chunk waits for the receiver and not
        // for a timer.
        tick(3);
        EXPECT_TRUE(sent().empty()) << "nothing more before the receiver's answer";
        EXPECT_EQ(receive(answer(true)), 0);
    }
    // 1300 bytes split as 640 + 640 + 20, followed by the one-byte end marker.
    EXPECT_EQ(chunks, (std::vector<std::size_t>{640, 640, 20, 1}));
    // The first 1300 received bytes are compared; the end marker's byte is left out.
    EXPECT_EQ(received.substr(0, 1300), data);
    EXPECT_EQ(replies(), "INFO: AssistNow: transfer successfully finished\n");
    EXPECT_EQ(count_log(LOG_INFO, "INFO: AssistNow: transfer successfully finished\n"), 1);
    tick(2);
    EXPECT_TRUE(sent().empty());
    // Chunks are not entered in the acknowledgement tracking that configuration messages use.
    EXPECT_EQ(ubx_pending_count(&gps), 0u) << "chunks are not tracked";
    // A stray answer after the end starts nothing.
    EXPECT_EQ(receive(answer(true)), 0);
    tick(2);
    EXPECT_TRUE(sent().empty());
}

TEST_F(assist, a_negative_answer_stops_the_transfer)
{
    load(make_file(1300));
    replies();
    tick();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(receive(answer(false)), 0);
    EXPECT_EQ(replies(), "ERROR: AssistNow transfer failed\n");
    EXPECT_EQ(count_log(LOG_ERR, "ERROR: AssistNow transfer failed\n"), 1);
    // After a failure, a late positive answer and ten seconds of ticks still send no further
    // chunk.
    EXPECT_EQ(receive(answer(true)), 0);
    tick(40);
    EXPECT_TRUE(sent().empty());
}

TEST_F(assist, an_unreadable_file_is_reported_to_the_requester)
{
    const struct {
        const char *what;
        std::string path;
    } cases[] = {
        {"missing", dir + "/none.bin"},
        {"a directory", dir},
        // Opening a FIFO without a writer would stall the daemon; it is refused at once.
        {"a FIFO", dir + "/fifo"},
    };
    // The FIFO must exist before the loop so that its case reaches the refusal path and not the
    // missing-file path.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    for (const auto &c : cases) {
        load(c.path);
        const std::string text = "ERROR: AssistNow file '" + c.path + "' not readable\n";
        EXPECT_EQ(replies(), text) << c.what;
        EXPECT_EQ(count_log(LOG_ERR, text), 1) << c.what;
        // Two ticks with nothing sent show that no chunk timer was left armed after the refusal.
        tick(2);
        EXPECT_TRUE(sent().empty()) << c.what;
    }
}

TEST_F(assist, texts_are_cut_to_100_bytes)
{
    // The 120-character file name pushes the error text well past 100 bytes.
    const std::string path = dir + "/" + std::string(120, 'n');
    load(path);
    const std::string text = replies();
    // Only 99 characters survive, so the end of the path and the trailing newline are cut off.
    EXPECT_EQ(text.size(), 99u);
    EXPECT_EQ(text.rfind("ERROR: AssistNow file '", 0), 0u);
}

TEST_F(assist, the_watchdog_ends_a_transfer_the_receiver_stopped_answering)
{
    load(make_file(1300));
    tick();
    ASSERT_EQ(sent().size(), 1u);
    // Thirty-six ticks (9 s) pass with no answer; the late positive answer after that sends
    // nothing, because the watchdog has already closed the file.
    tick(36);
    EXPECT_EQ(receive(answer(true)), 0);
    tick(2);
    EXPECT_TRUE(sent().empty()) << "the file was closed";
    EXPECT_EQ(replies(), "INFO: Starting AssistNow transfer: " + dir + "/alp.bin (1300 bytes)\n")
        << "without a word";
}

TEST_F(assist, each_chunk_restarts_the_watchdog)
{
    load(make_file(2000));
    for (int i = 0; i < 3; ++i) {
        tick(30); // well inside 9 s each time, 22 s in all
        ASSERT_EQ(sent().size(), 1u) << i;
        receive(answer(true));
    }
    // A 2000-byte file has only 1920 bytes sent after three 640-byte chunks, so the remaining
    // 80-byte chunk still goes out.
    tick();
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(assist, the_start_at_set_up_reports_to_the_log_only)
{
    gps.assist_now = make_file(10);
    // Started directly rather than through a command, the transfer has no requesting connection,
    // so its texts go only to the log.
    ubx_assist_start(&gps);
    EXPECT_EQ(count_log(LOG_INFO, "INFO: Starting AssistNow transfer: " + dir + "/alp.bin (10 bytes)\n"), 1);
    // A 10-byte file is one data chunk and then the end marker, so two answers finish it.
    tick();
    ASSERT_EQ(sent().size(), 1u);
    receive(answer(true));
    tick();
    ASSERT_EQ(sent().size(), 1u);
    receive(answer(true));
    EXPECT_EQ(count_log(LOG_INFO, "INFO: AssistNow: transfer successfully finished\n"), 1);
    EXPECT_EQ(replies(), "");
}

TEST_F(assist, a_second_load_replaces_the_running_transfer)
{
    load(make_file(1300));
    tick();
    sent();
    // Loading the same path again restarts the transfer from offset 0 instead of continuing at
    // 640.
    load(gps.assist_now.value());
    tick();
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(payload(frames[0]), data.substr(0, 640)) << "from the start of the file again";
}

TEST_F(assist, answers_without_a_transfer_are_consumed_and_start_nothing)
{
    // receive() gives 0 because the answer is consumed and not forwarded, even with no transfer
    // running.
    EXPECT_EQ(receive(answer(true)), 0);
    EXPECT_EQ(receive(answer(false)), 0);
    tick(2);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(replies(), "");
    EXPECT_EQ(count_log(LOG_ERR, "ERROR: AssistNow transfer failed\n"), 0);
}

} // namespace
