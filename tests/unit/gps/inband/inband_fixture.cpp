/*
 * Builds the fixture shared by the in-band tests and clears it away again. SetUp gives the
 * context's GPS service a fresh in-band text store, an ingest buffer of the default size, the
 * in-band handlers and a reset time sync, and makes a private temporary directory. TearDown
 * releases every target and puts back each global hook a test may install (clock, shell script,
 * store limit), so no test sees another's settings. The loop helpers only forward to the loop
 * driver.
 */
#include "inband_fixture.h"
#include "loop_driver.h"

#include "gps/gptxt_store.h"
#include "gps/inband.h"
#include "gps/ingest.h"
#include "gps/targets.h"
#include "gps/timesync.h"

#include <chrono>
#include <cstdlib>
#include <functional>

void inband_test::SetUp()
{
    loop_setup();
    captured_log().clear();
    char tmp[] = "/tmp/gps_inbandXXXXXX";
    // mkdtemp fills in the XXXXXX of tmp in place. ASSERT_NE in a void method returns early, so a
    // failed directory leaves the rest of SetUp undone.
    ASSERT_NE(mkdtemp(tmp), nullptr);
    dir = tmp;
    gps.parent = ctx.get();
    gps.gptxt = std::make_unique<gptxt_settings>();
    gps.ingest = new gps_ingest;
    gps.ingest->capacity = GPS_DEFAULT_BUFSIZE;
    // The buffer is sized to its capacity up front, so the reader can write into data directly.
    gps.ingest->data.resize(GPS_DEFAULT_BUFSIZE);
    gpio_gps_inband_setup(&gps);
    gpio_gps_timesync_reset();
}

void inband_test::TearDown()
{
    for (auto &target : gps.targets)
        gpio_gps_target_release(&target);
    gps.targets.clear();
    delete gps.ingest;
    gps.ingest = nullptr;
    gpio_gps_set_clock(nullptr);
    gpio_gps_set_shell_script(nullptr);
    gpio_gptxt_set_store_max(0);
    gpio_gps_timesync_set_clock(nullptr);
    sys_cleanup_children();
    sys_reset();
    std::system(("rm -rf " + dir).c_str());
}

void inband_test::settle() { loop_drain(); }

void inband_test::tick(int n) { loop_tick(n); }

bool inband_test::settle_until(const std::function<bool()> &pred)
{
    return loop_run_until(pred, std::chrono::seconds(5), 20);
}

std::vector<std::string> inband_test::queued() const
{
    return {gps.ingest->queue.begin(), gps.ingest->queue.end()};
}

void inband_test::clear_queue()
{
    gps.ingest->queue.clear();
    // The byte count is zeroed with the queue so the queue limit starts from empty again.
    gps.ingest->queued_bytes = 0;
}

int inband_test::count_log(int priority, const std::string &text)
{
    int n = 0;
    for (const log_line &l : captured_log())
        n += l.priority == priority && l.text == text;
    return n;
}
