#include "admin_fixture.h"
#include "loop_driver.h"

#include "gps/ingest.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

void admin_test::SetUp()
{
    // The loop is set up before the socket opens, so the socket can register with it; the log is
    // cleared so earlier tests leave no lines to count.
    loop_setup();
    captured_log().clear();
    char tmp[] = "/tmp/admin_sockXXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    dir = tmp;
    path = dir + "/gpio_admin.sock";
    ASSERT_GT(gpio_adminsock_open(ctx.get(), path.c_str()), 0);
}

void admin_test::TearDown()
{
    gpio_adminsock_close(ctx.get());
    // The GPS queue is owned here when a test called give_gps_queue; deleting null is harmless for
    // tests that did not.
    delete ctx->gps.ingest;
    ctx->gps.ingest = nullptr;
    sys_reset();
    std::system(("rm -rf " + dir).c_str());
}

int admin_test::connect_client()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The length limit keeps the last byte of the zero-initialised path, so the path always ends
    // in a NUL even when it is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Without this drain the daemon has not yet accepted, and the first send could race the
    // accept.
    settle();
    return fd;
}

void admin_test::settle() { loop_drain(); }

void admin_test::tick(int n) { loop_tick(n); }

std::string admin_test::received(int client)
{
    std::string text;
    char buf[4096];
    for (;;) {
        // Stops at the first empty read: n < 0 means no data waiting (MSG_DONTWAIT), and 0 means
        // the daemon closed its end.
        const ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return text;
        text.append(buf, n);
    }
}

void admin_test::send(int client, const std::string &bytes)
{
    ASSERT_EQ(write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    settle();
}

void admin_test::give_gps_queue()
{
    ctx->gps.ingest = new gps_ingest;
    ctx->gps.ingest->capacity = GPS_DEFAULT_BUFSIZE;
    ctx->gps.ingest->data.resize(GPS_DEFAULT_BUFSIZE);
}

std::vector<std::string> admin_test::queued() const
{
    return {ctx->gps.ingest->queue.begin(), ctx->gps.ingest->queue.end()};
}

int admin_test::count_log(int priority, const std::string &text)
{
    int n = 0;
    for (const log_line &l : captured_log())
        n += l.priority == priority && l.text == text;
    return n;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        // A last line without LF runs to the end of the text, so "a\nb" gives "a\n" and "b", each
        // line keeping its own LF.
        if (lf == std::string::npos)
            lf = text.size() - 1;
        lines.push_back(text.substr(start, lf + 1 - start));
        start = lf + 1;
    }
    return lines;
}
