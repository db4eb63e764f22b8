// The log line of the fatal-signal path. syslog() may be the very call the crash struck
// (its lock is then held for ever), so the line goes to the log socket by hand, in the
// C library's own format: "<PRI>Mmm dd hh:mm:ss ident[pid]: text".
#include "loop_driver.h"
#include "runtime/loop_internal.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// What strftime makes of a time already shifted to local time.
std::string expected_stamp(long long local_seconds)
{
    const time_t t = static_cast<time_t>(local_seconds);
    tm broken{};
    gmtime_r(&t, &broken);
    char text[32];
    strftime(text, sizeof text, "%b %e %T", &broken);
    return text;
}

std::string stamp_of(long long local_seconds)
{
    char text[15];
    sysloop::format_log_stamp(text, local_seconds);
    return std::string(text, sizeof text);
}

TEST(fatal_log_stamp, matches_the_c_library_across_calendar_edges)
{
    const long long day = 86400;
    // The stamps are written out: past 2038 the C library's own time_t may not reach
    // (32 bits on the device), the daemon's stamp still must.
    const struct {
        long long seconds;
        const char *stamp;
    } cases[] = {
        {0, "Jan  1 00:00:00"},
        {day - 1, "Jan  1 23:59:59"},              // last second of a day
        {-1, "Dec 31 23:59:59"},                   // 1969: before the epoch
        {-day * 365 - 1, "Dec 31 23:59:59"},       // the year before that
        {951782400, "Feb 29 00:00:00"},            // 2000 (divisible by 400: leap)
        {951868800, "Mar  1 00:00:00"},
        {1709164800, "Feb 29 00:00:00"},           // 2024
        {1709251199, "Feb 29 23:59:59"},           // its last second
        {1735689599, "Dec 31 23:59:59"},           // 2024
        {1735689600, "Jan  1 00:00:00"},           // 2025
        {1740787200, "Mar  1 00:00:00"},           // 2025 (no leap day before it)
        {2147483647, "Jan 19 03:14:07"},           // the 32-bit limit
        {2147483648LL, "Jan 19 03:14:08"},         // and past it
        {4107542400LL, "Mar  1 00:00:00"},         // 2100 (divisible by 100, not by 400: no leap day)
        {4107542400LL - 1, "Feb 28 23:59:59"},
        {253402300799LL, "Dec 31 23:59:59"},       // 9999
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stamp_of(c.seconds), c.stamp) << "time " << c.seconds;
        if (static_cast<long long>(static_cast<time_t>(c.seconds)) == c.seconds) {
            EXPECT_EQ(stamp_of(c.seconds), expected_stamp(c.seconds)) << "time " << c.seconds;
        }
    }
    // Every day of four years (a full leap cycle), at a time of day that moves along.
    for (long long d = 0; d < 4 * 366; ++d) {
        const long long t = 1700000000LL + d * day + (d * 3671) % day;
        ASSERT_EQ(stamp_of(t), expected_stamp(t)) << "time " << t;
    }
}

// A log socket the test owns, in place of /dev/log.
class fatal_log : public loop_test {
protected:
    void SetUp() override
    {
        loop_test::SetUp();
        char pattern[] = "/tmp/fatal_log.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/log";
    }
    void TearDown() override
    {
        sys_set_log_identity(nullptr, 0);
        sys_set_log_socket(nullptr);
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
        rmdir(dir.c_str());
        loop_test::TearDown();
    }
    void bind_log(int type)
    {
        fd = socket(AF_UNIX, type, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        path.copy(addr.sun_path, path.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        if (type == SOCK_STREAM) {
            ASSERT_EQ(listen(fd, 4), 0);
        }
        sys_set_log_socket(path.c_str());
    }
    // The next datagram; "" when none is waiting.
    std::string receive()
    {
        char buf[2048];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // The line has the form "<pri>STAMP ident[pid]: text" with a stamp of a second in
    // [from, to] (local time as the C library shows it).
    static void expect_line(const std::string &line, const std::string &pri, const std::string &ident_pid,
                            const std::string &text, time_t from, time_t to)
    {
        const std::string head = "<" + pri + ">";
        ASSERT_EQ(line.substr(0, head.size()), head) << line;
        const std::string stamp = line.substr(head.size(), 15);
        bool stamp_ok = false;
        // time() reads the kernel's coarse clock, which can lag the handler's
        // clock_gettime() by a tick across a second boundary: allow the next second.
        for (time_t t = from; t <= to + 1 && !stamp_ok; ++t) {
            tm local{};
            localtime_r(&t, &local);
            char text[32];
            strftime(text, sizeof text, "%b %e %T", &local);
            stamp_ok = stamp == text;
        }
        EXPECT_TRUE(stamp_ok) << "stamp \"" << stamp << "\" in " << line;
        EXPECT_EQ(line.substr(head.size() + 15), " " + ident_pid + ": " + text);
    }

    std::string dir, path;
    int fd = -1;
};

TEST_F(fatal_log, goes_to_the_log_socket_as_syslog_would_send_it)
{
    bind_log(SOCK_DGRAM);
    sys_set_log_identity("sentrad", LOG_SYSLOG);
    const std::string me = "sentrad[" + std::to_string(getpid()) + "]";
    struct row {
        int priority;
        const char *a, *b, *c;
        const char *pri, *text;
    } rows[] = {
        {LOG_ERR, "SYSTEM: Fatal signal ", "11", "", "43", "SYSTEM: Fatal signal 11"},
        {LOG_DEBUG, "Restarting: ", "/usr/sbin/sentrad", "\n", "47", "Restarting: /usr/sbin/sentrad\n"},
        {LOG_DEBUG, "execve: ", nullptr, "\n", "47", "execve: \n"},
        {LOG_INFO | LOG_DAEMON, "own facility", "", "", "30", "own facility"}, // as syslog(): kept
    };
    for (const row &r : rows) {
        const time_t before = time(nullptr);
        sys_log_from_handler(r.priority, r.a, r.b, r.c);
        const time_t after = time(nullptr);
        expect_line(receive(), r.pri, me, r.text, before, after);
    }
    EXPECT_TRUE(captured_log().empty()) << "syslog() was not called";
    EXPECT_EQ(receive(), "") << "one datagram per line";
}

TEST_F(fatal_log, a_stream_log_socket_gets_the_line_with_its_terminating_zero)
{
    bind_log(SOCK_STREAM);
    sys_set_log_identity("sentrad (child)", LOG_DAEMON);
    const time_t before = time(nullptr);
    sys_log_from_handler(LOG_ERR, "SYSTEM: Fatal signal ", "6");
    const time_t after = time(nullptr);
    const int peer = accept(fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    char buf[512];
    const ssize_t n = recv(peer, buf, sizeof buf, 0);
    close(peer);
    ASSERT_GT(n, 0);
    std::string line(buf, static_cast<size_t>(n));
    ASSERT_EQ(line.back(), '\0');
    line.pop_back();
    expect_line(line, "27", "sentrad (child)[" + std::to_string(getpid()) + "]", "SYSTEM: Fatal signal 6", before,
                after);
}

TEST_F(fatal_log, without_a_registered_identity_it_is_plain_syslog)
{
    bind_log(SOCK_DGRAM);
    sys_log_from_handler(LOG_DEBUG, "Restarting: ", "/bin/x", "\n");
    ASSERT_EQ(captured_log().size(), 1u);
    EXPECT_EQ(captured_log()[0].priority, LOG_DEBUG);
    EXPECT_EQ(captured_log()[0].text, "Restarting: /bin/x\n");
    EXPECT_EQ(receive(), "");
}

TEST_F(fatal_log, a_missing_log_socket_costs_nothing_but_the_line)
{
    sys_set_log_socket(path.c_str()); // nobody bound there
    sys_set_log_identity("sentrad", LOG_SYSLOG);
    errno = EINTR;
    sys_log_from_handler(LOG_ERR, "SYSTEM: Fatal signal ", "11");
    EXPECT_EQ(errno, EINTR) << "errno is the interrupted code's";
    EXPECT_TRUE(captured_log().empty());
}

void hook_that_reports(void *, int sig) { fprintf(stderr, "hook %d\n", sig); }

TEST_F(fatal_log, a_fatal_signal_logs_from_its_own_process_and_exits_127)
{
    bind_log(SOCK_DGRAM);
    const time_t before = time(nullptr);
    EXPECT_EXIT(
        {
            sys_set_log_identity("sentrad", LOG_SYSLOG);
            sys_add_signal_hook(hook_that_reports, nullptr);
            raise(SIGQUIT);
        },
        ::testing::ExitedWithCode(127), "hook 3");
    const time_t after = time(nullptr);
    const std::string line = receive();
    const size_t open = line.find("sentrad["), close = line.find("]: ");
    ASSERT_NE(open, std::string::npos) << line;
    ASSERT_NE(close, std::string::npos) << line;
    const std::string pid = line.substr(open + 8, close - open - 8);
    EXPECT_GT(std::atoi(pid.c_str()), 0) << line;
    EXPECT_NE(pid, std::to_string(getpid())) << "the pid of the dying process, not a stored one";
    expect_line(line, "43", "sentrad[" + pid + "]", "SYSTEM: Fatal signal 3", before, after);
}

} // namespace
