// In-band control from socket outputs: TSCTL commands answered on the same output,
// SHELL lines run without a shell, write-through to the receiver, and the reply pipe's
// life with its output.
#include "inband_fixture.h"

#include "admin/admin_commands.h"
#include "admin/admin_request.h"
#include "gps/gptxt.h"
#include "gps/gps.h"
#include "gps/inband.h"
#include "gps/servers.h"
#include "gps/output_reader.h"
#include "gps/targets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The "$GPTXT,TSCTL,<text>*<checksum>\r\n" sentences at the start of `text` as (text,
// checksum): a text of at most 64 bytes without "*", CR or LF, two lower-case hex digits.
// `whole` is the length of text they make up: it ends at the first byte that does not
// begin such a sentence.
std::vector<std::pair<std::string, std::string>> tsctl_sentences(const std::string &text, std::size_t &whole)
{
    // Each sentence is whole once star + 5 bytes are present: '*', two hex digits, CR and LF.
    // Example: "$GPTXT,TSCTL,ab*1f\r\n" has its body at 13 and its star at 15, so whole becomes
    // 20. A malformed sentence stops the scan, and whole stays at its start.
    const std::string head = "$GPTXT,TSCTL,";
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    std::vector<std::pair<std::string, std::string>> out;
    whole = 0;
    while (text.compare(whole, head.size(), head) == 0) {
        const std::size_t body = whole + head.size(), star = text.find_first_of("*\r\n", body);
        if (star == std::string::npos || text[star] != '*' || star - body > 64 || star + 5 > text.size() ||
            !hex(text[star + 1]) || !hex(text[star + 2]) || text.compare(star + 3, 2, "\r\n") != 0)
            break;
        out.emplace_back(text.substr(body, star - body), text.substr(star + 1, 2));
        whole = star + 5;
    }
    return out;
}

// Stands a socketpair in for the GPS line: gps.fd is the service's end and receiver reads what is
// sent to the receiver. `output` is one control-enabled TCP client.
class tsctl_test : public inband_test {
protected:
    int peer = -1;     // the client's end of the output
    int receiver = -1; // the receiver's end of the GPS line
    gps_target *output = nullptr;

    void SetUp() override
    {
        inband_test::SetUp();
        int rx[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, rx), 0);
        receiver = rx[0];
        gps.fd = rx[1];
        output = &add_output(GPS_TARGET_CONTROL, peer);
    }
    void TearDown() override
    {
        // The base TearDown releases the targets first. Then the GPS line ends and every client
        // end kept in peers are closed.
        inband_test::TearDown();
        close(gps.fd);
        gps.fd = -1;
        close(receiver);
        for (int fd : peers)
            close(fd);
    }
    // An accepted TCP client with these direction bits, its reader registered.
    gps_target &add_output(unsigned direction, int &client)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        gps.targets.emplace_front();
        gps_target &t = gps.targets.front();
        t.flags = GPS_TARGET_TCP | GPS_TARGET_CLIENT | direction;
        t.fd = sv[1];
        t.parent = &gps;
        sys_add_fd(t.fd, gpio_gps_output_reader, &t);
        client = sv[0];
        peers.push_back(client);
        return t;
    }
    static void say(int client, const std::string &line)
    {
        ASSERT_EQ(write(client, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        settle();
        tick(); // the dispatched command runs
        settle(); // its reply is read from the pipe
    }
    static std::string received(int fd)
    {
        std::string text;
        char buf[4096];
        // MSG_DONTWAIT makes the loop stop as soon as nothing is waiting, instead of blocking.
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        return text;
    }
    // The count includes "." and ".." and the directory's own descriptor. The tests only compare
    // counts, so these extras cancel out.
    static int open_fds()
    {
        int n = 0;
        DIR *d = opendir("/proc/self/fd");
        while (readdir(d))
            ++n;
        closedir(d);
        return n;
    }
    std::vector<int> peers;
};

// What "help" replies, taken straight from its handler.
std::string help_text()
{
    // The write end is closed after the handler returns, so the read loop ends at end of file.
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    gpio_admin_cmd_help(new admin_request{nullptr, "help", std::nullopt, p[1]});
    close(p[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    return text;
}

TEST_F(tsctl_test, a_command_is_answered_on_its_own_output_in_tsctl_sentences)
{
    int other = -1;
    add_output(GPS_TARGET_CONTROL, other);
    say(peer, "TSCTL:help\r\n");
    const std::string got = received(peer);
    EXPECT_EQ(received(other), "") << "the reply goes to the asking output only";
    EXPECT_EQ(received(receiver), "");

    std::size_t whole = 0;
    const auto sentences = tsctl_sentences(got, whole);
    std::string joined;
    for (const auto &[body, checksum] : sentences) {
        EXPECT_EQ(checksum, gpio_gptxt_checksum("GPTXT,TSCTL," + body));
        joined += body;
    }
    const std::string help = help_text();
    std::size_t expected = 0;
    std::string flat;
    // Only lines ending in '\n' are counted. A line of length L makes (L + 63) / 64 sentences, and
    // an empty line makes one. For example, 130 bytes gives 3.
    for (std::size_t start = 0, end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::size_t length = end - start;
        expected += length ? (length + 63) / 64 : 1;
        flat += help.substr(start, length);
    }
    gpio_gptxt_make_safe(flat); // "$GPTXT" in the help text
    EXPECT_EQ(joined, flat);
    EXPECT_EQ(sentences.size(), expected);
    EXPECT_EQ(whole, got.size()) << "nothing but whole sentences; the first other byte: " << got.substr(whole, 80);
}

TEST_F(tsctl_test, the_reply_pipe_is_made_once_non_blocking_and_close_on_exec)
{
    // The command is sent without a line end and is still taken. The second `say` must reuse the
    // same pipe ends.
    say(peer, "TSCTL:help");
    ASSERT_GT(output->control_pipe[0], 0);
    ASSERT_GT(output->control_pipe[1], 0);
    const int ends[2] = {output->control_pipe[0], output->control_pipe[1]};
    for (int fd : ends) {
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK) << fd;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }
    say(peer, "TSCTL:help");
    EXPECT_EQ(output->control_pipe[0], ends[0]);
    EXPECT_EQ(output->control_pipe[1], ends[1]);
}

TEST_F(tsctl_test, empty_or_unknown_commands_go_on_to_the_receiver_with_bit_0x100)
{
    output->flags |= GPS_TARGET_TO_RECEIVER;
    const struct {
        std::string line;
        int priority;
        std::string log;
    } cases[] = {
        {"TSCTL:frobnicate now\r\n", LOG_ERR, "TSCTL: Unknown command: frobnicate\n"},
        // The peer's control bytes never reach the log line.
        {"TSCTL:frob\x07\rnicate\x1b[2J now\r\n", LOG_ERR, "TSCTL: Unknown command: frob??nicate?[2J\n"},
        {"TSCTL:   \r\n", LOG_WARNING, "TSCTL: empty command\n"},
        {"TSCTL:", LOG_WARNING, "TSCTL: empty command\n"},
    };
    for (const auto &c : cases) {
        captured_log().clear();
        say(peer, c.line);
        EXPECT_EQ(count_log(c.priority, c.log), 1) << c.line;
        EXPECT_EQ(received(receiver), c.line) << "byte for byte";
        EXPECT_EQ(received(peer), "");
    }
    // Without bit 0x100 such a line ends there.
    output->flags &= ~GPS_TARGET_TO_RECEIVER;
    say(peer, "TSCTL:frobnicate\r\n");
    EXPECT_EQ(received(receiver), "");
}

TEST_F(tsctl_test, without_bit_0x200_control_lines_are_plain_data)
{
    int plain = -1;
    add_output(GPS_TARGET_TO_RECEIVER, plain);
    // A client without the control bit: both lines go to the receiver unchanged, nothing is
    // answered and nothing is queued.
    for (const std::string line : {"TSCTL:gpsrestart warm\r\n", "SHELL: reboot\r\n"}) {
        say(plain, line);
        EXPECT_EQ(received(receiver), line);
        EXPECT_EQ(received(plain), "");
    }
    EXPECT_TRUE(queued().empty());
}

TEST_F(tsctl_test, a_known_command_is_taken_and_never_reaches_the_receiver)
{
    output->flags |= GPS_TARGET_TO_RECEIVER;
    say(peer, "TSCTL:gpsrestart warm\r\n");
    const std::string sent = received(receiver);
    EXPECT_EQ(sent.find("TSCTL"), std::string::npos) << "the receiver gets the restart, not the line";
    EXPECT_EQ(sent.substr(0, 4), std::string("\xB5\x62\x06\x04", 4)) << "a UBX reset frame";
    // The log line shows the command and its argument with two spaces between them.
    EXPECT_EQ(count_log(LOG_DEBUG, "gpio_tsctl_parse: calling cmd gpsrestart  warm\n"), 1);
}

TEST_F(tsctl_test, the_reply_pipe_lives_and_goes_with_its_output_and_nothing_leaks)
{
    say(peer, "TSCTL:help");
    received(peer);
    // Measured after one reply, so the pipe already exists and counts in the baseline.
    const int baseline = open_fds();
    for (int i = 0; i < 100; ++i) {
        // A command on its way while the connection closes (a re-read, a reconnect):
        // the reply still has its pipe and goes out on the new connection.
        ASSERT_EQ(write(peer, "TSCTL:gps_queue", 15), 15);
        settle();
        const int pipe_ends[2] = {output->control_pipe[0], output->control_pipe[1]};
        gpio_gps_target_close(output);
        close(peer);
        peers.pop_back();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        output->fd = sv[1];
        sys_add_fd(output->fd, gpio_gps_output_reader, output);
        peer = sv[0];
        peers.push_back(peer);
        tick();
        settle();
        EXPECT_EQ(output->control_pipe[0], pipe_ends[0]);
        EXPECT_EQ(output->control_pipe[1], pipe_ends[1]);
        EXPECT_NE(received(peer).find("$GPTXT,TSCTL,"), std::string::npos) << "round " << i;
        ASSERT_EQ(open_fds(), baseline) << "round " << i;
    }
    // The record goes: so does its pipe.
    const int pipe_ends[2] = {output->control_pipe[0], output->control_pipe[1]};
    // Releasing the record closes both pipe ends. The count drops by three, two of them the pipe
    // ends checked here.
    gpio_gps_target_release(output);
    for (int fd : pipe_ends)
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
    EXPECT_EQ(open_fds(), baseline - 3);
}

TEST_F(tsctl_test, a_client_that_never_reads_its_replies_holds_nothing_up)
{
    int other = -1;
    // A second output with no direction bits, at the front of the list. It is the one written to
    // at the end.
    add_output(0, other);
    // Ask for far more reply than the socket takes, never read: the daemon goes on and
    // drops the client once its pending tail is full.
    for (int i = 0; i < 200 && output->fd > 0; ++i) {
        ASSERT_EQ(write(peer, "TSCTL:help\n", 11), 11);
        settle();
        tick();
        settle();
    }
    EXPECT_LE(output->fd, 0) << "dropped";
    const std::string stream = "$GPTXT,still flowing*00\r\n";
    gpio_gps_client_write(&gps.targets.front(), stream.data(), static_cast<int>(stream.size()));
    EXPECT_EQ(received(other), stream);
}

class shell_test : public tsctl_test {
protected:
    std::string script, args;
    void SetUp() override
    {
        tsctl_test::SetUp();
        script = dir + "/shell.sh";
        args = dir + "/args";
        // The script writes each argument on its own line into args, then echoes how many
        // arguments it got.
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + args +
                                     "\necho \"got $#\"\n";
        chmod(script.c_str(), 0755);
        gpio_gps_set_shell_script(script.c_str());
    }
    std::string arguments() const
    {
        std::ifstream in(args);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(shell_test, words_reach_the_script_as_plain_arguments)
{
    output->flags |= GPS_TARGET_TO_RECEIVER;
    // Words are split on whitespace only, with no quoting or expansion, so there are ten
    // arguments. The script's reply is queued as a GPTXT of "got 10", followed by an empty GPTXT
    // sentence. The file "o" must not exist.
    write(peer, "SHELL: a;touch /tmp/x | b $(id) `id` 'q r' \"d\" >o\r\n", 51);
    settle();
    ASSERT_TRUE(settle_until([this] { return queued().size() == 2; }));
    EXPECT_EQ(arguments(), "a;touch\n/tmp/x\n|\nb\n$(id)\n`id`\n'q\nr'\n\"d\"\n>o\n");
    EXPECT_EQ(queued(), (std::vector<std::string>{gpio_gptxt_get_string("got 10"), "$GPTXT,*63\r\n"}));
    EXPECT_EQ(received(receiver), "") << "a SHELL line is never forwarded";
    EXPECT_EQ(access((dir + "/o").c_str(), F_OK), -1) << "no redirection happened";
}

TEST_F(shell_test, a_missing_script_is_logged)
{
    gpio_gps_set_shell_script((dir + "/none.sh").c_str());
    say(peer, "SHELL: x");
    // The log names the error text and the script's path, and nothing is queued.
    EXPECT_EQ(count_log(LOG_ERR, "SHELL: script not found: No such file or directory (" + dir + "/none.sh)"), 1);
    EXPECT_TRUE(queued().empty());
}

} // namespace
