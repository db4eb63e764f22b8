// The admin socket as a local tool meets it: one command line per write, replies from
// the next tick, nothing at all for unknown commands, and a socket that comes back after
// the daemon ran out of descriptors.
#include "admin_fixture.h"

#include "admin/admin_commands.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

TEST_F(admin_test, help_answers_the_heading_and_one_line_per_command)
{
    const int client = connect_client();
    send(client, "help\n");
    EXPECT_EQ(received(client), "") << "a command never runs inside the reader";
    tick();
    const auto lines = lines_of(received(client));
    ASSERT_EQ(lines.size(), 53u);
    EXPECT_EQ(lines[0], "INFO: Available commands:\n");
    EXPECT_EQ(lines[1], "INFO: show_gpi : show_gpi: show status of all GPI ports (verbose output)\n");
    EXPECT_EQ(lines[7], "INFO: gps [off|on]: stop/restart reading from GPS receiver\n");
    EXPECT_EQ(lines[52], "INFO: quit : exit program, also ctrl-d\n");
    close(client);
}

TEST_F(admin_test, a_200_byte_write_is_a_command_of_120_bytes_and_one_of_80)
{
    give_gps_queue();
    const int client = connect_client();
    const std::string first = "gptxt " + std::string(114, 'A');
    const std::string second = std::string(80, 'B');
    send(client, first + second);
    tick();
    // The first 120 bytes: gptxt with 114 characters, cut to 70 in the sentence.
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0].substr(0, 7 + 70 + 1), "$GPTXT," + std::string(70, 'A') + "*");
    // The other 80: a command word of its own, unknown.
    EXPECT_EQ(count_log(LOG_ERR, "Unknown command on admin sock: " + second + "\n"), 1);
    close(client);
}

TEST_F(admin_test, an_unknown_command_gets_no_reply_and_one_log_line)
{
    const int client = connect_client();
    send(client, "frobnicate now\n");
    tick(2);
    EXPECT_EQ(received(client), "");
    EXPECT_EQ(count_log(LOG_ERR, "Unknown command on admin sock: frobnicate\n"), 1);
    EXPECT_EQ(captured_log().size(), 1u);
    close(client);
}

TEST_F(admin_test, control_bytes_of_an_unknown_word_never_reach_the_log)
{
    // A CR or an escape sequence in the word would let a client forge or hide log lines.
    const int client = connect_client();
    send(client, "x\r<11>sentrad: forged\x1b[2K now\n");
    tick(2);
    EXPECT_EQ(count_log(LOG_ERR, "Unknown command on admin sock: x?<11>sentrad:\n"), 1);
    close(client);
}

TEST_F(admin_test, listed_commands_without_operation_are_ignored)
{
    const int client = connect_client();
    for (const char *line : {"quit", "ledcheck", "", "   \r\n"}) {
        send(client, line);
        tick();
    }
    EXPECT_EQ(received(client), "");
    EXPECT_TRUE(captured_log().empty());
    send(client, "gps_queue"); // the connection still serves commands
    tick();
    EXPECT_EQ(received(client), "Buflen = 0\nQueue len = 0\n");
    close(client);
}

TEST_F(admin_test, commands_of_several_connections_run_in_the_order_read)
{
    give_gps_queue();
    const int a = connect_client(), b = connect_client();
    send(b, "gptxt Track");
    send(a, "gptxt ignit");
    send(b, "gptxt LIGHT");
    EXPECT_TRUE(queued().empty());
    tick();
    EXPECT_EQ(queued(), (std::vector<std::string>{"$GPTXT,Track*2c\r\n", "$GPTXT,ignit*1e\r\n",
                                                  "$GPTXT,LIGHT*3d\r\n"}));
    close(a);
    close(b);
}

TEST_F(admin_test, lines_joined_in_one_read_run_as_separate_commands)
{
    give_gps_queue();
    const int client = connect_client();
    send(client, "gptxt Track\ngptxt ignit\n");
    tick();
    EXPECT_EQ(queued(), (std::vector<std::string>{"$GPTXT,Track*2c\r\n", "$GPTXT,ignit*1e\r\n"}));
    close(client);
}

TEST_F(admin_test, a_reply_to_a_client_that_left_never_reaches_another_descriptor)
{
    const int client = connect_client();
    send(client, "help");
    close(client);
    settle(); // end of stream read before the command's tick
    // Whatever the daemon opens next must not get the reply, even on the same number.
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, other), 0);
    tick(2);
    EXPECT_EQ(received(other[0]), "");
    EXPECT_EQ(received(other[1]), "");
    close(other[0]);
    close(other[1]);
}

// Whether the daemon has closed its end: recv sees end of file (not merely no data).
bool at_end(int client)
{
    char byte;
    return recv(client, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(admin_test, a_connection_the_client_ended_closes_once_no_reply_is_due)
{
    // Nothing due: closed as soon as the end is read, without waiting for a tick.
    const int idle = connect_client();
    send(idle, "gps_queue");
    tick();
    EXPECT_EQ(received(idle), "Buflen = 0\nQueue len = 0\n");
    ASSERT_EQ(shutdown(idle, SHUT_WR), 0);
    settle();
    EXPECT_TRUE(at_end(idle));

    // Two replies due when the end is read: the connection lives until both are out.
    const int busy = connect_client();
    send(busy, "gps_queue\ngps_queue\n");
    ASSERT_EQ(shutdown(busy, SHUT_WR), 0);
    settle();
    EXPECT_FALSE(at_end(busy));
    tick();
    EXPECT_EQ(received(busy), "Buflen = 0\nQueue len = 0\nBuflen = 0\nQueue len = 0\n");
    EXPECT_TRUE(at_end(busy));
    close(idle);
    close(busy);
}

TEST_F(admin_test, a_connection_the_loop_refuses_is_closed_and_logged)
{
    sys_refuse_next_add(SYS_ERR_NOMEM);
    const int refused = connect_client();
    EXPECT_TRUE(at_end(refused));
    EXPECT_EQ(count_log(LOG_ERR, "Cannot serve admin connection: Cannot allocate memory\n"), 1);
    const int next = connect_client(); // the socket goes on serving
    send(next, "gps_queue");
    tick();
    EXPECT_EQ(received(next), "Buflen = 0\nQueue len = 0\n");
    close(refused);
    close(next);
}

// A client that pours out commands is read only as fast as the daemon answers: once 64
// of its commands wait for their tick, the rest waits in its own socket.
TEST_F(admin_test, a_connection_with_many_commands_waiting_is_read_again_once_they_are_answered)
{
    const int client = connect_client();
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += "gps_queue\n"; // 12 to a read of 120 bytes
    send(client, many);
    tick();
    EXPECT_EQ(lines_of(received(client)).size(), 2u * 72) << "six reads, then none until the replies";
    tick();
    EXPECT_EQ(lines_of(received(client)).size(), 2u * 28) << "nothing lost";
    ASSERT_EQ(shutdown(client, SHUT_WR), 0);
    settle();
    EXPECT_TRUE(at_end(client));
    close(client);
}

// A client that pours out unknown words (one 1 MB line is 8,700 reads) gets one log line
// per read burst, with the count of the words after the first.
TEST_F(admin_test, unknown_words_are_logged_once_per_read_burst)
{
    give_gps_queue();
    const int client = connect_client();
    std::string burst;
    for (int i = 0; i < 100; ++i)
        burst += "x" + std::to_string(100 + i) + "\n";
    send(client, burst + "gptxt still here\n" + "nope\n");
    EXPECT_EQ(count_log(LOG_ERR, "Unknown command on admin sock: x100 ... and 100 more\n"), 1);
    send(client, "nope");
    EXPECT_EQ(count_log(LOG_ERR, "Unknown command on admin sock: nope\n"), 1) << "a new burst";
    EXPECT_EQ(captured_log().size(), 2u);
    tick();
    EXPECT_EQ(queued(), std::vector<std::string>{"$GPTXT,still here*37\r\n"}) << "known ones still run";

    // A burst without end is reported every 1000 words.
    captured_log().clear();
    std::string flood;
    for (int i = 0; i < 2500; ++i)
        flood += "u\n";
    send(client, flood);
    EXPECT_EQ(count_log(LOG_ERR, "Unknown command on admin sock: u ... and 999 more\n"), 2);
    EXPECT_EQ(count_log(LOG_ERR, "Unknown command on admin sock: u ... and 499 more\n"), 1);
    EXPECT_EQ(captured_log().size(), 3u);
    close(client);
}

TEST_F(admin_test, creating_again_keeps_the_socket)
{
    const int fd = ctx->admin_fd;
    EXPECT_EQ(gpio_adminsock_open(ctx.get(), path.c_str()), fd);
    EXPECT_EQ(gpio_adminsock_create(ctx.get()), 0);
    EXPECT_EQ(ctx->admin_fd, fd);
}

TEST_F(admin_test, a_socket_that_cannot_be_bound_is_logged)
{
    gpio_adminsock_close(ctx.get());
    EXPECT_EQ(gpio_adminsock_open(ctx.get(), (dir + "/missing/gpio_admin.sock").c_str()), -1);
    EXPECT_EQ(ctx->admin_fd, -1);
    ASSERT_EQ(captured_log().size(), 1u);
    EXPECT_EQ(captured_log()[0].text, "Binding admin sock failed: No such file or directory\n");
}

// Lowest descriptor number not in use.
int lowest_free()
{
    const int fd = dup(0);
    close(fd);
    return fd;
}

TEST_F(admin_test, out_of_descriptors_the_socket_closes_and_returns_10_s_later)
{
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = lowest_free();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    settle(); // the accept fails
    EXPECT_EQ(count_log(LOG_ERR, "Failed to accept on admin sock: Too many open files\n"), 1);
    EXPECT_EQ(count_log(LOG_ERR, "Closing admin sock\n"), 1);
    EXPECT_EQ(ctx->admin_fd, -1);

    const int filler = dup(0); // takes the place the closed socket left
    // A timer of 40 ticks runs on the 41st (delay 0 is the next tick).
    tick(40);
    EXPECT_EQ(count_log(LOG_ERR, "Creating admin socket failed: Too many open files\n"), 0);
    tick(); // the first retry still finds no descriptor, and tries again
    EXPECT_EQ(count_log(LOG_ERR, "Creating admin socket failed: Too many open files\n"), 1);
    EXPECT_EQ(ctx->admin_fd, -1);

    close(filler);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    tick(40);
    EXPECT_EQ(ctx->admin_fd, -1);
    tick();
    EXPECT_GT(ctx->admin_fd, 0);
    close(client);
    const int again = connect_client();
    send(again, "gps_queue");
    tick();
    EXPECT_EQ(received(again), "Buflen = 0\nQueue len = 0\n");
    tick(80); // the retry timer is gone: nothing more is created or logged
    EXPECT_EQ(count_log(LOG_ERR, "Creating admin socket failed: Too many open files\n"), 1);
    close(again);
}

} // namespace
