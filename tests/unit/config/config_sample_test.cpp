// The shipped sample configuration parses without a single complaint.
#include "config_test_util.h"

#include <cstdlib>

TEST_F(config_test, shipped_sample_parses_cleanly)
{
    const char *source = std::getenv("TESSARO_SOURCE_DIR");
    const std::string path = std::string(source ? source : ".") + "/etc/tessaro.conf";
    ASSERT_EQ(access(path.c_str(), R_OK), 0) << path;
    gpio_read_config(ctx_.get(), 0, path.c_str());
    for (const auto &l : captured_log())
        ADD_FAILURE() << "logged: " << l.text;
    // the sample shows the defaults: a few spot checks that it says what the daemon does
    EXPECT_TRUE(ctx_->watchdog.start);
    EXPECT_EQ(ctx_->gps.device, "/dev/ttyS2");
    EXPECT_EQ(ctx_->ignition.gpio, 46);
}
