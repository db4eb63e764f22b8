// Adapter detection: both candidates listen at once on pseudo-terminals fed from the
// real port; the first one that decodes something names the adapter.
#include "detection.h"
#include "helpers.h"
#include "vimcom.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using bvtest::frame;

namespace {

class detecting : public testing::Test {
protected:
    // Runs the probe's nested loop on the test clock, 100 ms per round, letting the
    // simulated adapter act between rounds. Returns when the loop would have returned.
    void run_probe(canbus::detection &probe, const std::function<void()> &adapter)
    {
        probe.set_loop([this, adapter] {
            for (int round = 0; round < 400; ++round) {
                if (!loop.d.run_once(5))
                    return;
                loop.now += 100;
                elapsed_ms += 100;
                if (adapter)
                    adapter();
            }
            ADD_FAILURE() << "the probe never ended";
        });
    }

    bvtest::test_loop loop;
    bvtest::pty_adapter line;
    std::string heard; // what the candidates asked the adapter
    int elapsed_ms = 0;
};

TEST_F(detecting, a_squarell_sending_unasked_wins_at_once)
{
    canbus::detection probe;
    run_probe(probe, [&] {
        if (elapsed_ms % 1000 == 0)
            line.write_text("$FMS1,123456,500,,88\r\n");
    });
    bvtest::capture_cout quiet;
    EXPECT_EQ(probe.detect(line.device, 9600), "squarell");
    EXPECT_LT(elapsed_ms, 6000) << "before any identification request";
}

TEST_F(detecting, a_vimcom_is_found_by_its_answer_to_the_identification_request)
{
    canbus::detection probe;
    run_probe(probe, [&] {
        heard += line.read_text(1);
        if (heard.find("\x02" "011312" "\x03") != std::string::npos) {
            line.write_text(frame({0x13, 'W', 'V', 'W', '1'}));
            heard.clear();
            heard = "answered";
        }
    });
    bvtest::capture_cout quiet;
    EXPECT_EQ(probe.detect(line.device, 9600), "vimcom");
    EXPECT_GE(elapsed_ms, 6000);
    EXPECT_LT(elapsed_ms, 10000);
}

TEST_F(detecting, both_candidates_ask_after_six_seconds)
{
    canbus::detection probe;
    int first_request_at = -1;
    run_probe(probe, [&] {
        const std::string got = line.read_text(1);
        if (!got.empty() && first_request_at < 0)
            first_request_at = elapsed_ms;
        heard += got;
    });
    EXPECT_EQ(probe.detect(line.device, 9600), "unknown");
    EXPECT_NE(heard.find("FMS2,1\r\n"), std::string::npos);
    EXPECT_NE(heard.find("\x02" "011312" "\x03"), std::string::npos);
    // The 6 s timers; the bytes cross two pseudo-terminals before the adapter sees them.
    EXPECT_GE(first_request_at, 6000);
    EXPECT_LE(first_request_at, 6500);
}

TEST_F(detecting, nothing_attached_is_unknown_after_ten_seconds_and_leaves_the_loop_empty)
{
    {
        canbus::detection probe;
        run_probe(probe, {});
        EXPECT_EQ(probe.detect(line.device, 9600), "unknown");
        EXPECT_GE(elapsed_ms, 10000);
        EXPECT_LT(elapsed_ms, 10500);
    }
    // No timer of the probe is left to fire (a stale one would end the loop with SIGHUP
    // or touch a destroyed candidate), and the port is free for the real adapter.
    for (int i = 0; i < 30; ++i)
        EXPECT_TRUE(loop.d.run_once(0));
    loop.now += 30000;
    EXPECT_TRUE(loop.d.run_once(0));

    canbus::vimcom real;
    bvtest::recorder seen;
    real.attach(&seen);
    real.set_device(line.device);
    real.set_baud_rate(9600);
    real.open_port();
    real.watch();
    line.write_text("\x02" "170800120D" "\x03");
    for (int i = 0; i < 20 && seen.pairs.empty(); ++i)
        loop.d.run_once(50);
    EXPECT_EQ(seen.pairs.size(), 1u);
}

TEST_F(detecting, garbage_on_the_line_decodes_nowhere)
{
    canbus::detection probe;
    run_probe(probe, [&] { line.write_text("\x02" "GARBAGE" "\x03 no dollar, no frame \r\n"); });
    bvtest::capture_cout out;
    EXPECT_EQ(probe.detect(line.device, 9600), "unknown");
    EXPECT_NE(out.str().find("Parsing serial data failed"), std::string::npos);
}

TEST_F(detecting, a_port_that_cannot_be_opened_is_an_error_and_leaves_nothing_behind)
{
    canbus::detection probe;
    run_probe(probe, {});
    try {
        probe.detect("/nonexistent/tty", 9600);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open port /nonexistent/tty");
    }
    loop.now += 20000;
    EXPECT_TRUE(loop.d.run_once(0));
}

TEST(detecting_death, a_factory_that_gives_nothing_ends_the_process)
{
    bvtest::pty_adapter line;
    EXPECT_EXIT(
        {
            canbus::detection probe({{"broken", [] { return std::unique_ptr<canbus::serial>(); }}});
            probe.detect(line.device, 9600);
        },
        testing::ExitedWithCode(1), "");
}

} // namespace
