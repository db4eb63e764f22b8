// sentractl's parts without a terminal: which lines may go to the daemon, how replies are
// shown, command names from "help" and their completion, and where a reply ends.
#include "admin_client.h"
#include "completion.h"
#include "reply_text.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

using namespace console;

namespace {

// check_line returns an empty result when a line may be sent: up to 120 bytes and no control byte,
// whether newline, carriage return, tab, NUL or 0x7f; bytes above ASCII and the empty line pass.
TEST(console_line, only_lines_the_daemon_reads_as_one_command_may_go)
{
    struct {
        std::string line;
        bool ok;
    } cases[] = {
        {"gps_queue", true},
        {"nmearate gpgga 1", true},
        {std::string(120, 'x'), true},          // one read of the daemon
        {std::string(121, 'x'), false},         // the rest would be a second command
        {"gptxt a\nhelp", false},               // a second command behind a line end
        {"gptxt a\rb", false},
        {"gptxt a\tb", false},
        {std::string("gptxt a\0b", 9), false},
        {"gptxt \x7f", false},
        {"gptxt \xc3\xa9t\xc3\xa9", true},       // bytes above ASCII are text
        {"", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_line(c.line).empty(), c.ok) << c.line;
}

// append_shown drops NUL, keeps newline and tab, writes other control bytes and 0x7f as lowercase
// "\xNN", and passes bytes above ASCII unchanged.
TEST(console_reply, shown_without_nul_and_without_control_bytes)
{
    struct {
        std::string reply, shown;
    } cases[] = {
        {"Buflen = 0\nQueue len = 0\n", "Buflen = 0\nQueue len = 0\n"},
        {std::string("GPS receiver reset\0", 19), "GPS receiver reset"},
        {std::string("GPS message processing \0is on\n", 30), "GPS message processing is on\n"},
        {"a\tb\n", "a\tb\n"},
        {"ROM version:  \x1b[2J\r\n", "ROM version:  \\x1b[2J\\x0d\n"},
        {"\x7f\x01\x1f", "\\x7f\\x01\\x1f"},
        {"Gr\xc3\xbc\xc3\x9f", "Gr\xc3\xbc\xc3\x9f"},
    };
    for (const auto &c : cases) {
        std::string out;
        append_shown(out, c.reply);
        EXPECT_EQ(out, c.shown);
        // Cut anywhere, the parts show the same.
        for (std::size_t cut = 0; cut <= c.reply.size(); ++cut) {
            // Each byte is shown on its own, so a reply read in any two chunks must show exactly
            // as the whole reply.
            std::string parts;
            append_shown(parts, std::string_view(c.reply).substr(0, cut));
            append_shown(parts, std::string_view(c.reply).substr(cut));
            EXPECT_EQ(parts, c.shown) << cut;
        }
    }
}

// Names are taken from "INFO: " lines in order, each name once; the header, the line without the
// prefix, the one without a colon, the repeat of "gps" and the unterminated last line add nothing.
TEST(console_names, taken_from_the_help_reply)
{
    const std::string help = "INFO: Available commands:\n"
                             "INFO: show_gpi : show_gpi: show status of all GPI ports (verbose output)\n"
                             "INFO: gps [off|on]: stop/restart reading from GPS receiver\n"
                             "garbage line\n"
                             "INFO: nocolon at all\n"
                             "INFO: gps [off|on]: the same name again\n"
                             "INFO: quit : exit program, also ctrl-d\n"
                             "INFO: half";
    EXPECT_EQ(command_names(help), (std::vector<std::string>{"show_gpi", "gps", "quit"}));
    EXPECT_TRUE(command_names("").empty());
}

// At most 256 names are taken; a name of 65 bytes or one holding a control byte is refused, while
// 64 bytes pass.
TEST(console_names, hostile_help_is_bounded)
{
    std::string help;
    for (int i = 0; i < 1000; ++i)
        help += "INFO: n" + std::to_string(i) + " : x\n";
    help += "INFO: " + std::string(65, 'a') + " : too long\n";
    help += "INFO: es\x1b[1mc : control byte\n";
    const auto names = command_names(help);
    EXPECT_EQ(names.size(), 256u);
    EXPECT_EQ(names.front(), "n0");

    EXPECT_TRUE(command_names("INFO: " + std::string(65, 'a') + " : too long\n").empty());
    EXPECT_EQ(command_names("INFO: " + std::string(64, 'a') + " : just\n").size(), 1u);
    EXPECT_TRUE(command_names("INFO: es\x1b[1mc : control byte\n").empty());
}

// A single match inserts the rest of the name and a space; several matches extend the word by
// their common prefix ("ek" gives "f") and list all of them in the order of names; no match gives
// nothing.
TEST(console_completion, completes_the_command_word)
{
    const std::vector<std::string> names = {"gps", "gps_queue", "gps_save", "gpsversion", "ekfon",
                                            "ekfoff", "ekfstatus", "help"};
    struct {
        std::string word, insert;
        std::vector<std::string> candidates;
    } cases[] = {
        {"gps_q", "ueue ", {}},
        {"he", "lp ", {}},
        {"help", " ", {}},
        {"gps_", "", {"gps_queue", "gps_save"}},
        {"ekfo", "", {"ekfon", "ekfoff"}},
        {"ek", "f", {"ekfon", "ekfoff", "ekfstatus"}},
        {"gps", "", {"gps", "gps_queue", "gps_save", "gpsversion"}},
        {"x", "", {}},
        {"", "", {"gps", "gps_queue", "gps_save", "gpsversion", "ekfon", "ekfoff", "ekfstatus", "help"}},
    };
    for (const auto &c : cases) {
        const completion got = complete(names, c.word);
        EXPECT_EQ(got.insert, c.insert) << c.word;
        EXPECT_EQ(got.candidates, c.candidates) << c.word;
    }
    EXPECT_TRUE(complete({}, "gps").candidates.empty());
}

// A stand-in for the daemon's socket in a private directory: the test writes the replies.
struct daemon_socket {
    // A listening Unix socket in a fresh temporary directory; the test accepts the client and
    // writes the replies itself.
    std::string dir, path;
    int listener = -1, peer = -1;
    daemon_socket()
    {
        char templ[] = "/tmp/console-test-XXXXXX";
        dir = mkdtemp(templ);
        path = dir + "/gpio_admin.sock";
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zeroed and at most size - 1 bytes are copied, so the path stays NUL-terminated.
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener, 5), 0);
    }
    ~daemon_socket()
    {
        if (peer >= 0)
            close(peer);
        if (listener >= 0)
            close(listener);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    void accept_client() { peer = accept(listener, nullptr, nullptr); }
    std::string command()
    {
        char buffer[256];
        // One recv of up to 256 bytes; end of stream or an error gives an empty string.
        const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    void say(std::string_view text) { ASSERT_EQ(write(peer, text.data(), text.size()), ssize_t(text.size())); }
};

// Short waits so cases that end in silence finish quickly.
reply_limits quick()
{
    reply_limits limits;
    limits.first_ms = 200;
    limits.quiet_ms = 50;
    return limits;
}

TEST(console_client, reads_the_reply_until_it_falls_quiet)
{
    daemon_socket d;
    admin_client client(d.path);
    client.connect();
    d.accept_client();
    client.send("gps off");
    EXPECT_EQ(d.command(), "gps off");   // one write, no line end added

    // The reply is passed on unchanged, NUL included, and the two writes arrive joined.
    d.say(std::string("GPS message processing \0", 24));
    d.say("stopped\n");
    std::string got;
    EXPECT_EQ(client.read_reply([&](std::string_view c) { got.append(c); }, quick()), reply_end::quiet);
    EXPECT_EQ(got, std::string("GPS message processing \0stopped\n", 32));
}

TEST(console_client, ends_of_a_reply)
{
    struct {
        const char *name;
        std::string said;
        bool close_after;
        std::size_t max_bytes;
        reply_end end;
        std::size_t kept;
    } cases[] = {
        {"nothing said", "", false, 1 << 20, reply_end::none, 0},
        {"said, then quiet", "Buflen = 0\n", false, 1 << 20, reply_end::quiet, 11},
        {"said, then closed", "Buflen = 0\n", true, 1 << 20, reply_end::closed, 11},
        {"closed at once", "", true, 1 << 20, reply_end::closed, 0},
        {"more than the bound", std::string(10000, 'x'), false, 4096, reply_end::cut, 4096},
    };
    // Rows: no bytes ends as none, bytes and then silence as quiet, a closed peer as closed even
    // with no bytes, and 10000 bytes against a 4096 bound as cut with exactly 4096 kept.
    for (const auto &c : cases) {
        daemon_socket d;
        admin_client client(d.path);
        client.connect();
        d.accept_client();
        if (!c.said.empty())
            d.say(c.said);
        // The peer is closed before reading so the client meets end of stream; -1 keeps the
        // destructor from closing it twice.
        if (c.close_after) {
            close(d.peer);
            d.peer = -1;
        }
        reply_limits limits = quick();
        limits.max_bytes = c.max_bytes;
        std::string got;
        EXPECT_EQ(client.read_reply([&](std::string_view s) { got.append(s); }, limits), c.end) << c.name;
        EXPECT_EQ(got.size(), c.kept) << c.name;
    }
}

// drain returns true and appends whatever is waiting, nothing included, and returns false once the
// peer has closed.
TEST(console_client, drain_takes_late_bytes_without_waiting)
{
    daemon_socket d;
    admin_client client(d.path);
    client.connect();
    d.accept_client();
    std::string got;
    const auto sink = [&](std::string_view s) { got.append(s); };
    EXPECT_TRUE(client.drain(sink));
    EXPECT_EQ(got, "");
    d.say("late\n");
    EXPECT_TRUE(client.drain(sink));
    EXPECT_EQ(got, "late\n");
    close(d.peer);
    d.peer = -1;
    EXPECT_FALSE(client.drain(sink));
}

TEST(console_client, connect_failures_carry_their_errno)
{
    struct {
        std::string path;
        int error;
    } cases[] = {
        {"/nonexistent-dir/gpio_admin.sock", ENOENT},
        {std::string(120, 'a'), ENAMETOOLONG},
    };
    // connect throws client_error carrying errno: ENOENT for a missing directory, ENAMETOOLONG for
    // a path longer than sun_path holds.
    for (const auto &c : cases) {
        admin_client client(c.path);
        try {
            client.connect();
            ADD_FAILURE() << c.path;
        } catch (const client_error &e) {
            EXPECT_EQ(e.error(), c.error) << c.path;
        }
    }
    // A socket file nobody listens on any more.
    daemon_socket d;
    // Closing the listener leaves the socket file in place until the destructor unlinks it, so
    // connect finds the file but gets ECONNREFUSED.
    close(d.listener);
    d.listener = -1;
    admin_client client(d.path);
    try {
        client.connect();
        ADD_FAILURE() << "connected to a closed socket";
    } catch (const client_error &e) {
        EXPECT_EQ(e.error(), ECONNREFUSED);
    }
}

} // namespace
