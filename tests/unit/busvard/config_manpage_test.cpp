// The defaults that tessaro.conf(5) gives for [canbus] are the ones busvard starts from.
#include "config.h"

#include "manpage_defaults.h"

#include <gtest/gtest.h>

#include <functional>

using canbus::config;

TEST(canbus_manual, documented_defaults_are_the_readers_defaults)
{
    const config cfg;
    const auto documented = manpage_defaults(manpage_path());
    ASSERT_TRUE(documented.count("canbus")) << manpage_path();
    const std::map<std::string, std::function<std::string()>> settings = {
        {"start", [&] { return cfg.start ? "yes" : "no"; }},
        {"polling", [&] { return std::to_string(cfg.default_interval); }},
        {"logging", [&] { return cfg.logging ? "yes" : "no"; }},
    };
    for (const auto &[key, value] : documented.at("canbus")) {
        ASSERT_TRUE(settings.count(key)) << key << ": documented default " << value << " not checked here";
        EXPECT_EQ(settings.at(key)(), value) << key;
    }
    for (const auto &[key, field] : settings)
        EXPECT_TRUE(documented.at("canbus").count(key)) << key << ": no default in tessaro.conf(5)";
    // The source's documented parts: no type, the adapter line and its speed.
    EXPECT_EQ(cfg.source_type, "");
    EXPECT_EQ(cfg.serial_device, "/dev/ttymxc1");
    EXPECT_EQ(cfg.baud_rate, 9600);
}
