// [gps] outputs: address forms, defaults per kind, and merging of repeated entries.
#include "config_test_util.h"

#include <cerrno>
#include <cstring>

namespace {

// Host names are resolved through this table only: the tests send nothing anywhere.
int fake_resolver(const char *host, in_addr *address)
{
    if (!std::strcmp(host, "tracker.example")) {
        inet_aton("192.0.2.7", address);
        return 0;
    }
    // Every other name fails with ENOENT, so "unknown.example" gives the "Lookup of ... failed: "
    // message and adds no target.
    errno = ENOENT;
    return -1;
}

// The fixture swaps gpio_config_resolve_host for fake_resolver for the length of one test, so host
// lookups in these tests go only through the table above.
class targets_test : public config_test {
protected:
    void SetUp() override
    {
        config_test::SetUp();
        // Base SetUp runs first, then the current hook is saved so TearDown can put it back.
        saved_ = gpio_config_resolve_host;
        gpio_config_resolve_host = fake_resolver;
    }
    void TearDown() override
    {
        // The hook is restored before the base TearDown so later tests see the resolver that was
        // in place before this one.
        gpio_config_resolve_host = saved_;
        config_test::TearDown();
    }
    int (*saved_)(const char *, in_addr *) = nullptr;
};

struct address_case {
    const char *line;
    const char *remote; // "" when no target is added
    const char *local;
    const char *log;    // expected message part, or null
};

} // namespace

TEST_F(targets_test, address_forms)
{
    sentrad_running = true; // each read replaces the outputs of the one before
    const address_case cases[] = {
        {"udp_target = 0,10.1.2.3:4000", "10.1.2.3:4000", "0.0.0.0:0", nullptr},
        {"udp_target = 0,10.1.2.3", "10.1.2.3:13179", "0.0.0.0:0", nullptr},
        {"udp_target = 0,10.1.2.3,:5000", "10.1.2.3:13179", "0.0.0.0:5000", nullptr},
        {"udp_target = 0,10.1.2.3,lo", "10.1.2.3:13179", "127.0.0.1:13179", nullptr},
        {"tcp_target = 0,10.1.2.3", "10.1.2.3:0", "0.0.0.0:0", nullptr},
        {"tcp_target = 0,lo:2000", "127.0.0.1:2000", "0.0.0.0:0", nullptr},
        {"tcp_target = 0, tracker.example:80, lo:81", "192.0.2.7:80", "127.0.0.1:81", nullptr},
        {"tcp_target = 0,unknown.example:80", "", "", "Lookup of 'unknown.example' failed: "},
        {"tcp_target = 0,nosuchif0:80", "", "", "ioctl on device nosuchif0: "},
        {"udp_target = 0,10.1.2.3,nosuchif0", "", "", "ioctl on device nosuchif0: "},
        {"udp_target = 0,1.2.3.400:80", "", "", "Lookup of '1.2.3.400' failed: "},
    };
    // The log is cleared per case so count_logs sees only the messages of this one line.
    for (const auto &c : cases) {
        captured_log().clear();
        const auto &ctx = read(std::string("[gps]\n") + c.line + "\n");
        // An empty expected remote means the line must add no target at all.
        if (!*c.remote) {
            EXPECT_TRUE(ctx.gps.targets.empty()) << c.line;
        } else {
            // ASSERT stops the case before front() could be read from an empty list.
            ASSERT_EQ(ctx.gps.targets.size(), 1u) << c.line;
            EXPECT_EQ(ip(ctx.gps.targets.front().remote), c.remote) << c.line;
            EXPECT_EQ(ip(ctx.gps.targets.front().local), c.local) << c.line;
        }
        // With no expected message the search part is a control byte that no message contains, so
        // the count must be 0; otherwise exactly one line must match.
        EXPECT_EQ(count_logs(c.log ? c.log : "\x01"), c.log ? 1 : 0) << c.line;
    }
}

TEST_F(targets_test, direction_flags_identifier_and_kind)
{
    const auto &t = read("[gps]\nudp_target = 3,10.0.0.1:1,:2,id:GPS1\n").gps.targets.front();
    // The mask drops the low four bits; kind 3 on a udp line sets 0x100 and 0x200 next to the udp
    // bit 0x10.
    EXPECT_EQ(t.flags & 0xFF0, 0x10u | 0x100u | 0x200u);
    EXPECT_EQ(t.identifier, "GPS1");
    // A freshly parsed target is expected with fd 0 and a parent pointer back to the gps settings
    // that own it.
    EXPECT_EQ(t.fd, 0);
    EXPECT_EQ(t.parent, &ctx_->gps);
    // only the field after the local address names the chain
    EXPECT_FALSE(read("[gps]\ntcp_target = 1,10.0.0.1:1,:2,GPS1\n").gps.targets.front().identifier.has_value());
    // Kind 2 on a tcp line sets only 0x200, next to the tcp bit 0x20.
    EXPECT_EQ(read("[gps]\ntcp_target = 2,10.0.0.1:1\n").gps.targets.front().flags & 0xFF0, 0x20u | 0x200u);
}

// Defaults traced: a serial target without speed gets 38400; a file target gets limit 0x400000 and
// count 5 with no command; giving a count brings "gzip -f", a count of 150 is cut to 99, and an
// explicit command replaces gzip.
TEST_F(targets_test, serial_and_file_defaults)
{
    const auto &g = read("[gps]\n"
                         "serial_target = 0,/dev/ttyS4\n"
                         "serial_target = 0,/dev/ttyS5,4800\n"
                         "file_target = 0,/var/log/a\n"
                         "file_target = 0,/var/log/b,1000\n"
                         "file_target = 0,/var/log/c,1000,3\n"
                         "file_target = 0,/var/log/d,1000,150,xz -9\n")
                        .gps;
    // Lookup by path, since the list order is newest first and not the order of the lines.
    std::map<std::string, const gps_target *> by_path;
    for (const auto &t : g.targets)
        by_path[t.path] = &t;
    // Six entries show that distinct paths are never merged.
    ASSERT_EQ(by_path.size(), 6u);
    EXPECT_EQ(by_path["/dev/ttyS4"]->speed, 38400);
    EXPECT_EQ(by_path["/dev/ttyS5"]->speed, 4800);
    EXPECT_EQ(by_path["/var/log/a"]->limit, 0x400000);
    EXPECT_EQ(by_path["/var/log/a"]->count, 5);
    EXPECT_FALSE(by_path["/var/log/a"]->command.has_value());
    EXPECT_EQ(by_path["/var/log/b"]->limit, 1000);
    EXPECT_FALSE(by_path["/var/log/b"]->command.has_value());
    EXPECT_EQ(by_path["/var/log/c"]->count, 3);
    EXPECT_EQ(by_path["/var/log/c"]->command, "gzip -f");
    EXPECT_EQ(by_path["/var/log/d"]->count, 99);
    EXPECT_EQ(by_path["/var/log/d"]->command, "xz -9");
    EXPECT_EQ(g.targets.front().path, "/var/log/d"); // newest first
}

TEST_F(targets_test, repeated_target_updates_the_existing_entry)
{
    const auto &g = read("[gps]\n"
                         "tcp_target = 0,10.0.0.1:80,:1000,id:FIRST\n"
                         "tcp_target = 3,10.0.0.1:80,:2000,id:SECOND\n"
                         "file_target = 0,/var/log/x,10,2,one\n"
                         "file_target = 0,/var/log/x,20,4,two\n"
                         "tcp_target = 0,10.0.0.1:81\n")
                        .gps;
    ASSERT_EQ(g.targets.size(), 3u);
    const gps_target *tcp = nullptr, *file = nullptr;
    // The file target is found by path and the tcp one by remote port 80, since the other tcp
    // target uses 81.
    for (const auto &t : g.targets) {
        if (t.path == "/var/log/x")
            file = &t;
        else if (ntohs(t.remote.sin_port) == 80)
            tcp = &t;
    }
    ASSERT_TRUE(tcp && file);
    // Both direction bits come from the second line's kind 3.
    EXPECT_EQ(tcp->flags & 0x300, 0x300u);
    EXPECT_EQ(ip(tcp->local), "0.0.0.0:2000");
    EXPECT_EQ(tcp->identifier, "FIRST"); // the identifier stays
    EXPECT_EQ(file->limit, 20);
    EXPECT_EQ(file->count, 4);
    EXPECT_EQ(file->command, "two");
}

TEST_F(targets_test, servers_mark_their_targets_and_merge)
{
    const auto &g = read("[gps]\n"
                         "tcp_server = 0,127.0.0.1:7000,id:S1\n"
                         "tcp_server = 2,127.0.0.1:7000\n"
                         "udp_server = 0,\n"
                         "tcp_server = 0,nosuchif0:1\n")
                        .gps;
    ASSERT_EQ(g.servers.size(), 2u);
    // The list is newest first, so the udp server, read after the tcp one, is at the front.
    const auto &udp = g.servers.front();
    EXPECT_EQ(udp.kind(), 0x10u);
    EXPECT_EQ(ip(udp.local), "0.0.0.0:13179");
    const auto &tcp = g.servers.back();
    EXPECT_EQ(ip(tcp.local), "127.0.0.1:7000");
    EXPECT_EQ(tcp.identifier, "S1");
}
