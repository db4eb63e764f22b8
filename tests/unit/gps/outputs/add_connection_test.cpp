// "connections" and "add_connection" through their admin handlers, replies read from a
// pipe as the requester would.
#include "admin/admin_request.h"
#include "gps/connection_commands.h"
#include "gps/gps.h"
#include "runtime/context.h"
#include "runtime/loop.h"
#include "syslog_capture.h"
#include "read_to_end.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

namespace {

// Every listing in a reply is framed by this rule (71 '=' characters and a newline), so an
// expected reply is built as rule, then rows, then rule.
const std::string rule = std::string(71, '=') + "\n";

class add_connection_test : public ::testing::Test {
protected:
    // Each request carries this context, and the tests inspect its gps member after each handler
    // has run.
    std::unique_ptr<sentrad_context> ctx = std::make_unique<sentrad_context>();

    void SetUp() override
    {
        sys_reset();
        sys_init_fds();
        // The ASSERT stops the test before any handler runs if setting up the manual timers
        // returns nonzero.
        ASSERT_EQ(sys_init_timers_manual(), 0);
        ctx->gps.tcp_retry = 5;
    }
    void TearDown() override
    {
        // The gps state is shut down while the context still exists, and only then is the runtime
        // reset.
        gpio_gps_shutdown(&ctx->gps);
        sys_reset();
    }

    // Runs a handler with its request as the dispatcher would and returns the reply.
    std::string run(void (*handler)(void *), std::optional<std::string> argument)
    {
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        // The command name is always "add_connection", even when run() is given the connections
        // handler.
        auto *request = new admin_request{ctx.get(), "add_connection", std::move(argument), p[1]};
        // The timer is keyed by the handler and the request, as the dispatcher would create it, so
        // the handler can find it and cancel it.
        sys_timer_create(0, 0, handler, request);
        handler(request); // owns and frees the request, cancels its timer
        // The write end is closed only after the handler has returned; read_to_end on p[0] then
        // reaches end of file instead of blocking.
        close(p[1]);
        const std::string reply = read_to_end(p[0]);
        close(p[0]);
        return reply;
    }
    std::string add(std::optional<std::string> argument)
    {
        return run(gpio_gps_cmd_add_connection, std::move(argument));
    }
};

struct refused_case {
    std::optional<std::string> argument;
    std::string reply;
};

TEST_F(add_connection_test, refusals_add_nothing)
{
    // An unknown kind quotes the whole argument, and no argument at all quotes as empty. A known
    // kind followed by nothing, by a space, or by '=' and blanks is refused as missing its value.
    const refused_case cases[] = {
        {"udp_server 0,:2000", "Unknown connection type 'udp_server 0,:2000'\n"},
        {"tcp 0,1.2.3.4:5", "Unknown connection type 'tcp 0,1.2.3.4:5'\n"},
        {std::nullopt, "Unknown connection type ''\n"},
        {"tcp_target", "Missing argument, command ignored.\n"},
        {"tcp_target ", "Missing argument, command ignored.\n"},
        {"file_target = \t ", "Missing argument, command ignored.\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(add(c.argument), c.reply) << c.argument.value_or("(none)");
    // None of the six refusals has left anything in either list.
    EXPECT_TRUE(ctx->gps.targets.empty());
    EXPECT_TRUE(ctx->gps.servers.empty());
}

TEST_F(add_connection_test, a_target_is_added_from_its_configuration_value_and_listed)
{
    // Two '=' between the kind and the value are still accepted, as the parsed identifier ADDED
    // shows.
    const std::string reply = add("udp_target == 1,127.0.0.1:5000,127.0.0.1,id:ADDED");
    ASSERT_EQ(ctx->gps.targets.size(), 1u);
    const gps_target &t = ctx->gps.targets.front();
    EXPECT_EQ(t.kind(), unsigned(GPS_TARGET_UDP));
    EXPECT_EQ(t.identifier, std::optional<std::string>("ADDED"));
    EXPECT_EQ(t.fd, 0); // opened by the next delivery's reopen
    EXPECT_EQ(reply, "Connection added.\n" + rule +
                         "CONN: udp   0       127.0.0.1:13179 <->       127.0.0.1:5000  ADDED:0\n" + rule);
}

TEST_F(add_connection_test, the_prefix_of_the_kind_decides_and_the_rest_is_the_value)
{
    // The trailing 's' does not stop the match. The path and the speed come from the second and
    // third comma fields.
    add("serial_targets 0,/dev/ttyS9,115200");
    ASSERT_EQ(ctx->gps.targets.size(), 1u);
    EXPECT_EQ(ctx->gps.targets.front().kind(), unsigned(GPS_TARGET_SERIAL));
    EXPECT_EQ(ctx->gps.targets.front().path, "/dev/ttyS9");
    EXPECT_EQ(ctx->gps.targets.front().speed, 115200);
}

TEST_F(add_connection_test, a_server_is_opened_at_once)
{
    const std::string reply = add("tcp_server 0,127.0.0.1:0");
    ASSERT_EQ(ctx->gps.servers.size(), 1u);
    const gps_target &s = ctx->gps.servers.front();
    EXPECT_GT(s.fd, 0);
    char fd[4];
    // "%2d" pads the fd to the two columns of the SERV row. fd[4] holds up to three digits and the
    // terminator.
    std::snprintf(fd, sizeof fd, "%2d", s.fd);
    EXPECT_EQ(reply, "Connection added.\n" + rule + "SERV: tcp  " + fd +
                         "       127.0.0.1:0     -->         0.0.0.0:0     (no ID) \n" + rule);
}

TEST_F(add_connection_test, connections_lists_to_the_requester)
{
    add("tcp_target 0,10.1.2.3:4000");
    // The connections reply has no "Connection added." line, only the framed listing.
    EXPECT_EQ(run(gpio_gps_cmd_connections, std::nullopt),
              rule + "CONN: tcp   0         0.0.0.0:0     -->        10.1.2.3:4000  (no ID)\n" + rule);
}

} // namespace
