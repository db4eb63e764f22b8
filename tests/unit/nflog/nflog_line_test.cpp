// The firewall script's command line: which NFLOG_* variables a packet gives, how hostile
// bytes are kept inside their quotes, and how an overlong line is shortened. The shell
// cases run the line through the real /bin/sh.
#include "nflog/nflog_line.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Link header for the default test packet: the first six bytes come out as NFLOG_DESTMAC and the
// next six as NFLOG_SRCMAC in `head`, and the last two repeat the default hw_protocol 0x0800.
const bytes lo_hwhdr = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0a, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x08, 0x00};

// An IPv4 header (20 bytes, no options) in front of `transport`.
bytes ipv4(unsigned protocol, const bytes &transport, unsigned fragment = 0)
{
    bytes p = {0x45, 0, 0, 0, 0, 0, static_cast<unsigned char>(fragment >> 8), static_cast<unsigned char>(fragment),
               64, static_cast<unsigned char>(protocol), 0, 0, 192, 168, 1, 20, 10, 0, 0, 1};
    // Total length covers the header and the transport bytes; for example ipv4(17, udp("hello
    // world\n")) gives 20 + 8 + 12 = 40.
    const std::size_t total = p.size() + transport.size();
    p[2] = static_cast<unsigned char>(total >> 8);
    p[3] = static_cast<unsigned char>(total);
    p.reserve(total);
    for (const unsigned char b : transport)
        p.push_back(b);
    return p;
}

// A UDP header from port 40000 to 9999 with `data`; udp_length overrides the length field.
bytes udp(const std::string &data, int udp_length = -1)
{
    // By default the UDP length counts its own 8 header bytes plus the data, so udp("abc") gives
    // 11; the payload tests pass other values to check how the reader bounds the payload.
    const unsigned length = udp_length >= 0 ? static_cast<unsigned>(udp_length) : 8 + data.size();
    bytes u = {0x9c, 0x40, 0x27, 0x0f, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length), 0, 0};
    u.reserve(u.size() + data.size());
    for (const char c : data)
        u.push_back(static_cast<unsigned char>(c));
    return u;
}

// A 20-byte TCP header (data offset 5) from port 22 to 50000, matching the ports the TCP cases
// expect.
bytes tcp_header() { return {0x00, 0x16, 0xc3, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0}; }

// The defaults produce exactly `head` up to the L3 variables; each case changes only the fields it
// tests, and payload starts empty.
struct test_packet {
    std::string prefix = "fw";
    std::string indev = "eth0", outdev;
    bytes hwhdr = lo_hwhdr;
    bool has_packet_hdr = true;
    unsigned hw_protocol = 0x0800;
    bytes payload;
};

// The view points into the test_packet's vectors, so the packet must outlive every call that reads
// the view.
nflog_packet_view view(const test_packet &s)
{
    nflog_packet_view v;
    v.prefix = s.prefix;
    v.indev = s.indev;
    v.outdev = s.outdev;
    // Empty vectors become null pointers with length 0, so the builder sees an absent header
    // rather than a pointer to nothing.
    v.hwhdr = s.hwhdr.empty() ? nullptr : s.hwhdr.data();
    v.hwhdr_len = s.hwhdr.size();
    // Fixed time values so that every expected line can spell out NFLOG_TIMESEC and
    // NFLOG_TIMEUSEC.
    v.sec = 1700000000;
    v.usec = 42;
    v.has_packet_hdr = s.has_packet_hdr;
    v.hw_protocol = s.hw_protocol;
    v.payload = s.payload.empty() ? nullptr : s.payload.data();
    v.payload_len = s.payload.size();
    return v;
}

// The expected start of each line for the default packet; the comparisons are on whole strings, so
// the variable order here is part of what is checked.
const std::string head = "NFLOG_PREFIX='fw' NFLOG_INDEV='eth0' NFLOG_DESTMAC='02:11:22:33:44:55' "
                         "NFLOG_SRCMAC='0a:bb:cc:dd:ee:ff' NFLOG_TIMESEC='1700000000' NFLOG_TIMEUSEC='42' ";
const std::string ip_head = head + "NFLOG_L3PROTO='IPv4' NFLOG_SRCADDR='192.168.1.20' NFLOG_DESTADDR='10.0.0.1' ";

// Each value is wrapped in single quotes, and a quote inside becomes '\'' (so "a'b" becomes
// 'a'\''b'). Control bytes such as tab, newline, 0x7f and 0x01 each become '_', while bytes from
// 0x80 up pass through unchanged.
TEST(nflog_quote, every_value_stays_inside_its_quotes)
{
    struct {
        std::string value, quoted;
    } cases[] = {
        {"", "''"},
        {"wake", "'wake'"},
        {"a'b", "'a'\\''b'"},
        {"''", "''\\'''\\'''"},
        {"$(id) `id` $HOME \\ \"x\" ;|&", "'$(id) `id` $HOME \\ \"x\" ;|&'"},
        {"tab\there\nnl\x7f\x01", "'tab_here_nl__'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gpio_nflog_quote(c.value), c.quoted) << c.value;
}

TEST(nflog_line, variables_follow_the_packet)
{
    test_packet hello;
    hello.payload = ipv4(17, udp("hello world\n"));
    test_packet tcp;
    tcp.payload = ipv4(6, tcp_header());
    test_packet icmp;
    icmp.payload = ipv4(1, {8, 0, 0xf7, 0xff, 0, 0, 0, 0});
    test_packet ipv6;
    ipv6.hw_protocol = 0x86DD;
    // Forty-eight bytes under hw_protocol 0x86DD give only NFLOG_L3PROTO='IPv6', with no
    // addresses.
    ipv6.payload = bytes(48, 0x60);
    test_packet outgoing;
    // An empty input device drops NFLOG_INDEV, and an empty link header drops both MAC variables.
    // Protocol 47 names no L4 protocol, so the line stops after the addresses.
    outgoing.indev = "";
    outgoing.outdev = "ppp0";
    outgoing.hwhdr = {};
    outgoing.payload = ipv4(47, bytes(8, 0));
    test_packet no_header;
    // Without a packet header, even a well-formed IPv4 payload yields no L3 variables at all.
    no_header.has_packet_hdr = false;
    no_header.payload = ipv4(17, udp("x"));
    test_packet short_hwhdr;
    // Eight link-header bytes hold the destination MAC but not the source MAC, so only
    // NFLOG_DESTMAC appears.
    short_hwhdr.hwhdr = bytes(lo_hwhdr.begin(), lo_hwhdr.begin() + 8);
    // Ten bytes are enough to be named IPv4 but are shorter than a 20-byte header, so no addresses
    // are read.
    short_hwhdr.payload = bytes(10, 0x45);
    test_packet other_l3;
    other_l3.hw_protocol = 0x0806;
    other_l3.payload = bytes(28, 0);
    // The default packet has an empty payload, so the line ends after the time variables.
    test_packet no_payload;

    const std::string macs = "NFLOG_DESTMAC='02:11:22:33:44:55' NFLOG_SRCMAC='0a:bb:cc:dd:ee:ff' ";
    const std::string times = "NFLOG_TIMESEC='1700000000' NFLOG_TIMEUSEC='42' ";
    struct {
        const char *what;
        test_packet packet;
        std::string line;
    } cases[] = {
        {"udp", hello,
         ip_head + "NFLOG_L4PROTO='UDP' NFLOG_SRCPORT='40000' NFLOG_DESTPORT='9999' NFLOG_PAYLOAD='hello_world' run"},
        {"tcp", tcp, ip_head + "NFLOG_L4PROTO='TCP' NFLOG_SRCPORT='22' NFLOG_DESTPORT='50000' run"},
        {"icmp", icmp, ip_head + "NFLOG_L4PROTO='ICMP' NFLOG_ICMPTYPE='8' NFLOG_ICMPCODE='0' run"},
        {"ipv6", ipv6, head + "NFLOG_L3PROTO='IPv6' run"},
        {"no input interface, no link header, other protocol", outgoing,
         "NFLOG_PREFIX='fw' NFLOG_OUTDEV='ppp0' " + times +
             "NFLOG_L3PROTO='IPv4' NFLOG_SRCADDR='192.168.1.20' NFLOG_DESTADDR='10.0.0.1' run"},
        {"no packet header", no_header, head + "run"},
        {"link header with the destination only, cut IPv4 header", short_hwhdr,
         "NFLOG_PREFIX='fw' NFLOG_INDEV='eth0' NFLOG_DESTMAC='02:11:22:33:44:55' " + times +
             "NFLOG_L3PROTO='IPv4' run"},
        {"neither IPv4 nor IPv6", other_l3, head + "run"},
        {"no payload", no_payload, head + "run"},
    };
    for (const auto &c : cases) {
        // A payload length of 64 is more than any payload here; the script "run" follows the last
        // variable after one space.
        const auto line = gpio_nflog_build_line(view(c.packet), 64, "run");
        ASSERT_TRUE(line) << c.what;
        EXPECT_EQ(*line, c.line) << c.what;
    }
}

// Only what the captured bytes hold is read: a cut packet gives fewer variables.
TEST(nflog_line, cut_or_odd_headers_give_what_is_there)
{
    const std::string udp_ports = "NFLOG_L4PROTO='UDP' NFLOG_SRCPORT='40000' NFLOG_DESTPORT='9999' ";
    bytes options = ipv4(17, udp("opt"));
    options[0] = 0x46; // 24-byte header: 4 bytes of options before the UDP header
    const bytes option_bytes = {1, 1, 1, 1};
    // The four option bytes go in right after the fixed 20 bytes, so the UDP header starts at the
    // offset the 0x46 length nibble points to.
    options.insert(options.begin() + 20, option_bytes.begin(), option_bytes.end());
    bytes too_long_header = ipv4(17, udp("x"));
    too_long_header[0] = 0x4f; // 60 bytes claimed, 29 there
    bytes tiny_header = ipv4(17, udp("x"));
    tiny_header[0] = 0x44; // 16 bytes: no valid header
    // Nineteen bytes are one short of the smallest IPv4 header, so the line gives the L3 protocol
    // but no addresses.
    bytes nineteen = ipv4(6, {});
    nineteen.resize(19);
    struct {
        const char *what;
        bytes payload;
        std::string tail;
    } cases[] = {
        {"options before the transport header", options, ip_head + udp_ports + "NFLOG_PAYLOAD='opt' run"},
        {"header length beyond the bytes", too_long_header, head + "NFLOG_L3PROTO='IPv4' run"},
        {"header length below 20", tiny_header, head + "NFLOG_L3PROTO='IPv4' run"},
        {"nineteen bytes", nineteen, head + "NFLOG_L3PROTO='IPv4' run"},
        {"no transport bytes", ipv4(17, {}), ip_head + "NFLOG_L4PROTO='UDP' run"},
        {"ports but no UDP length", ipv4(17, {0x9c, 0x40, 0x27, 0x0f, 0}), ip_head + udp_ports + "run"},
        {"one ICMP byte", ipv4(1, {3}), ip_head + "NFLOG_L4PROTO='ICMP' run"},
        {"later fragment", ipv4(17, udp("frag"), 0x00b9), ip_head + "NFLOG_L4PROTO='UDP' run"},
        {"first fragment with more to come", ipv4(17, udp("first"), 0x2000),
         ip_head + udp_ports + "NFLOG_PAYLOAD='first' run"},
    };
    // Every case uses the default packet fields, so only the payload differs from `head`.
    for (const auto &c : cases) {
        test_packet s;
        s.payload = c.payload;
        const auto line = gpio_nflog_build_line(view(s), 64, "run");
        ASSERT_TRUE(line) << c.what;
        EXPECT_EQ(*line, c.tail) << c.what;
    }
}

// The payload value is the UDP data cut at the first of: the configured length, the UDP length
// field minus its 8 header bytes, the captured bytes, or the first non-printable byte. Spaces
// become '_'. For example, a length field of 8 + 4 over "hello world" gives "hell".
TEST(nflog_line, payload_is_bounded_and_printable)
{
    struct {
        const char *what;
        std::string data;
        int udp_length; // -1: the true length
        int payload_length;
        std::string value;
    } cases[] = {
        {"line feed ends it", "hello world\n", -1, 64, "hello_world"},
        {"configured length", "hello world", -1, 5, "hello"},
        {"configured zero", "hello", -1, 0, ""},
        {"configured negative", "hello", -1, -3, ""},
        {"UDP length field shorter than the data", "hello world", 8 + 4, 64, "hell"},
        {"UDP length field below its own header", "hello", 3, 64, ""},
        {"UDP length field beyond the captured bytes", "abc", 8 + 500, 64, "abc"},
        {"control byte ends it", "ab\x01" "cd", -1, 64, "ab"},
        {"tab ends it", "ab\tcd", -1, 64, "ab"},
        {"high byte ends it", "ab\xc3\xa9", -1, 64, "ab"},
        {"zero byte ends it", std::string("ab\0cd", 5), -1, 64, "ab"},
        {"empty data", "", -1, 64, ""},
        {"quote is escaped", "it's", -1, 64, "it'\\''s"},
    };
    for (const auto &c : cases) {
        test_packet s;
        s.payload = ipv4(17, udp(c.data, c.udp_length));
        // The payload length comes from each case, so zero and negative values both give an empty
        // NFLOG_PAYLOAD.
        const auto line = gpio_nflog_build_line(view(s), c.payload_length, "run");
        ASSERT_TRUE(line) << c.what;
        EXPECT_EQ(*line, ip_head + "NFLOG_L4PROTO='UDP' NFLOG_SRCPORT='40000' NFLOG_DESTPORT='9999' NFLOG_PAYLOAD='" +
                             c.value + "' run")
            << c.what;
    }
}

// Runs `sh -c line` in dir and returns its standard output.
std::string run_shell(const std::string &line, const std::filesystem::path &dir)
{
    // out[0] is read here, and out[1] becomes the child's standard output.
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child closes its copy of the read end so that only the parent holds it.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // posix_spawn_file_actions_addchdir_np is a glibc extension. It makes the shell's working
    // directory the test directory, so a `touch pwned` that ran would create the file where the
    // test looks for it.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const char *argv[] = {"sh", "-c", line.c_str(), nullptr};
    // A minimal environment: the shell sees only PATH plus what the line itself assigns, so
    // printenv reports nothing inherited from the test runner.
    const char *envp[] = {"PATH=/usr/bin:/bin", nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char **>(argv),
                               const_cast<char **>(envp));
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write end before reading; otherwise read never sees end of file
    // and the loop blocks after the child exits.
    close(out[1]);
    std::string text;
    char buf[4096];
    // Reads until end of file or an error, so output larger than one buffer is collected whole.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    // On a failed spawn, the pipe was still drained, which returns at once since no writer is
    // left; the error text then makes the calling comparison fail.
    if (rc != 0)
        return "spawn failed";
    int status = 0;
    // Reaps the child; its exit status is not checked, and only its output matters.
    waitpid(pid, &status, 0);
    return text;
}

// Each shell test gets its own fresh directory, removed afterwards with everything in it.
class nflog_shell : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the array must be writable and holds the
        // created path on success.
        char pattern[] = "/tmp/nflog-line-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
    }
    // remove_all also deletes any `pwned` file, so a failure in one case cannot carry over into
    // the next test.
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

// The script sees exactly the bytes that went in, and nothing in them runs.
TEST_F(nflog_shell, hostile_text_arrives_literally)
{
    // Each string tries to end the quoting and start a command, by quote, backtick, $() or
    // backslash, or is made of quotes only.
    const std::string hostile[] = {
        "'; touch pwned; '",
        "`touch pwned`",
        "$(touch pwned)",
        "x' `touch pwned` '$(touch pwned)'",
        "\\'; touch pwned; echo '",
        "''''",
    };
    // The assignments reach the environment of the script, as with a script file.
    const std::string script = "printenv NFLOG_PREFIX NFLOG_INDEV NFLOG_PAYLOAD";
    for (const std::string &text : hostile) {
        test_packet s;
        s.prefix = text;
        // The input device is given only the first 15 characters of the text, and the expected
        // output uses the same cut.
        s.indev = text.substr(0, 15);
        s.payload = ipv4(17, udp(text));
        const auto line = gpio_nflog_build_line(view(s), 64, script);
        ASSERT_TRUE(line) << text;
        // Spaces in the payload arrive as '_'; every other character of these strings is printable
        // ASCII and arrives unchanged.
        std::string payload = text;
        for (char &c : payload)
            if (c == ' ')
                c = '_';
        // printenv prints the three values one per line in the order named, so the exact text
        // shows that each value came through literally.
        EXPECT_EQ(run_shell(*line, dir), text + "\n" + text.substr(0, 15) + "\n" + payload + "\n") << *line;
        // The shell runs inside `dir`, so this file would exist only if text from the packet had
        // been run as a command.
        EXPECT_FALSE(std::filesystem::exists(dir / "pwned")) << *line;
    }
}

// However the payload is cut to fit, the line ends with the whole script and every quote
// that it opens is closed.
TEST_F(nflog_shell, overlong_payload_is_cut_between_characters)
{
    // Each case has 1400 data bytes. With the payload length at 65535, NFLOG_LINE_MAX alone limits
    // the line, and each quote costs four characters once escaped.
    const std::string script = "printenv NFLOG_PAYLOAD";
    struct {
        const char *what;
        std::string data;
    } cases[] = {
        {"plain text", std::string(1400, 'a')},
        {"quotes only", std::string(1400, '\'')},
        {"text then quotes", std::string(1000, 'b') + std::string(400, '\'')},
        {"quotes then text", std::string(300, '\'') + std::string(1100, 'c')},
    };
    for (const auto &c : cases) {
        test_packet s;
        s.payload = ipv4(17, udp(c.data));
        const auto line = gpio_nflog_build_line(view(s), 65535, script);
        ASSERT_TRUE(line) << c.what;
        // The cut keeps the line within the limit but no more than four characters short of it,
        // the length of one escaped quote.
        EXPECT_LE(line->size(), static_cast<std::size_t>(NFLOG_LINE_MAX)) << c.what;
        EXPECT_GT(line->size(), static_cast<std::size_t>(NFLOG_LINE_MAX) - 4) << c.what << ": cut shorter than needed";
        // The payload's closing quote, one space and the whole script always end the line, so the
        // cut falls only inside the value.
        EXPECT_EQ(line->substr(line->size() - script.size() - 2), "' " + script) << c.what;
        // The shell must parse the cut line, and the value it reports must be a leading part of
        // the data, showing that no escape sequence was split.
        std::string seen = run_shell(*line, dir);
        ASSERT_EQ(seen.back(), '\n') << c.what;
        seen.pop_back();
        EXPECT_GT(seen.size(), 100u) << c.what;
        EXPECT_EQ(seen, c.data.substr(0, seen.size())) << c.what;
    }
}

// The script is never shortened: a line that would pass NFLOG_LINE_MAX makes the builder return
// nothing, and the packet is skipped.
TEST(nflog_line, script_stays_whole_or_the_packet_is_skipped)
{
    test_packet tcp;
    tcp.payload = ipv4(6, tcp_header());
    const std::string fixed = ip_head + "NFLOG_L4PROTO='TCP' NFLOG_SRCPORT='22' NFLOG_DESTPORT='50000' ";
    // This script is sized so that the line is exactly NFLOG_LINE_MAX characters; one more
    // character must make the builder fail.
    const std::string fits(NFLOG_LINE_MAX - fixed.size(), 's');
    auto line = gpio_nflog_build_line(view(tcp), 64, fits);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, fixed + fits);
    EXPECT_FALSE(gpio_nflog_build_line(view(tcp), 64, fits + "s"));

    // A UDP packet gives up its payload first: an empty value, then nothing fits.
    test_packet hello;
    hello.payload = ipv4(17, udp("hello"));
    const std::string udp_fixed =
        ip_head + "NFLOG_L4PROTO='UDP' NFLOG_SRCPORT='40000' NFLOG_DESTPORT='9999' NFLOG_PAYLOAD='' ";
    // This script leaves room only for an empty NFLOG_PAYLOAD. Taking three characters off it
    // frees room for "hel", and one more character than `tight` leaves no line at all, since the
    // variable itself is never dropped.
    const std::string tight(NFLOG_LINE_MAX - udp_fixed.size(), 's');
    line = gpio_nflog_build_line(view(hello), 64, tight);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, udp_fixed + tight);
    line = gpio_nflog_build_line(view(hello), 64, tight.substr(3));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, ip_head + "NFLOG_L4PROTO='UDP' NFLOG_SRCPORT='40000' NFLOG_DESTPORT='9999' NFLOG_PAYLOAD='hel' " +
                         tight.substr(3));
    EXPECT_FALSE(gpio_nflog_build_line(view(hello), 64, tight + "s"));

    // A long prefix of quotes is never cut: the packet is skipped instead.
    test_packet quotes = tcp;
    quotes.prefix = std::string(127, '\'');
    // With a 1000-character script, a prefix of 127 quotes, 508 characters once escaped, yields no
    // line: the prefix is not cut to make room.
    EXPECT_FALSE(gpio_nflog_build_line(view(quotes), 64, std::string(1000, 's')));
    line = gpio_nflog_build_line(view(quotes), 64, "run");
    ASSERT_TRUE(line);
    std::string escaped;
    for (int i = 0; i < 127; ++i)
        escaped += "'\\''";
    // rfind with position 0 checks that the line starts with the fully escaped prefix followed by
    // NFLOG_INDEV.
    EXPECT_EQ(line->rfind("NFLOG_PREFIX='" + escaped + "' NFLOG_INDEV=", 0), 0u) << *line;
}

} // namespace
