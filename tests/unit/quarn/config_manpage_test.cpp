// The defaults that tessaro.conf(5) gives for [quarn] are the ones quarn starts from.
#include "config.h"

#include "manpage_defaults.h"

#include <gtest/gtest.h>

#include <functional>

TEST(quarn_manual, documented_defaults_are_the_readers_defaults)
{
    const config c;
    const auto documented = manpage_defaults(manpage_path());
    ASSERT_TRUE(documented.count("quarn")) << manpage_path();
    // Each documented key maps to a lambda that renders the default from `config` in the manual's
    // text form. The lambdas capture `c` by reference, which lives until the end of the test.
    const std::map<std::string, std::function<std::string()>> settings = {
        {"start", [&] { return c.start ? "yes" : "no"; }},
        {"logging", [&] { return c.logging ? "yes" : "no"; }},
        {"listen", [&] { return c.listen_kind + c.listen_address + (c.listen_port ? ":" : ""); }},
        {"username", [&] { return c.username; }},
        {"password", [&] { return c.password; }},
        {"interval", [&] { return std::to_string(c.interval); }},
        {"retry", [&] { return std::to_string(c.retry); }},
        {"retransmit", [&] { return c.retransmit ? "yes" : "no"; }},
        {"coordinates", [&] { return c.coordinates; }},
        {"source", [&] { return c.source_address + (c.source_port ? ":" : ""); }},
    };
    // Each default in the manual must have a checker here, and its rendered value must equal the
    // manual's text.
    for (const auto &[key, value] : documented.at("quarn")) {
        ASSERT_TRUE(settings.count(key)) << key << ": documented default " << value << " not checked here";
        EXPECT_EQ(settings.at(key)(), value) << key;
    }
    // The reverse check: a setting checked here with no default in the manual fails the test too.
    for (const auto &[key, field] : settings)
        EXPECT_TRUE(documented.at("quarn").count(key)) << key << ": no default in tessaro.conf(5)";
    // targets and id are checked directly, as neither appears among the manual's defaults.
    EXPECT_TRUE(c.targets.empty());
    EXPECT_EQ(c.id, "");
}
