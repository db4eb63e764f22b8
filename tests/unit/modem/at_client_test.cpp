// The daemon's AT client against a fake worker: a listening socket the test serves by hand.
#include "modem/at_client.h"

#include "loop_driver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// What the callback of one request reported last; calls counts every call, so a second call shows.
struct result {
    int calls = 0;
    bool answered = false;
    std::string answer;
};

// Callback for at_client_request; data is the result handed over with the request.
void record(void *data, bool answered, const std::string &answer)
{
    result &r = *static_cast<result *>(data);
    ++r.calls;
    r.answered = answered;
    r.answer = answer;
}

class at_client_test : public loop_test {
protected:
    void SetUp() override
    {
        loop_test::SetUp();
        char tmp[] = "/tmp/at_clientXXXXXX";
        ASSERT_NE(mkdtemp(tmp), nullptr);
        dir = tmp;
        // Points the client at sockets in the fresh directory, one per slot through %d, so
        // listen_slot can stand in for the worker.
        at_client_set_socket_format((dir + "/gpio_at%d.sock").c_str());
    }
    void TearDown() override
    {
        // Each result is cancelled, used or not, before the pending count is checked, so no
        // exchange left by a failed test can call back into freed results.
        for (result &r : results)
            at_client_cancel(&r);
        EXPECT_EQ(at_client_pending(), 0);
        if (listener >= 0)
            close(listener);
        at_client_set_socket_format(nullptr);
        std::system(("rm -rf " + dir).c_str());
        loop_test::TearDown();
    }
    // The fake worker's AT socket for `slot`.
    void listen_slot(int slot, int backlog = 16)
    {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/gpio_at%d.sock", dir.c_str(), slot);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // The backlog bounds how many connections can wait unaccepted; the bound test raises it to
        // 64.
        ASSERT_EQ(listen(listener, backlog), 0);
    }
    // Accepts one connection (waiting at most 2 s) and reads its request.
    int accept_request(std::string &request)
    {
        pollfd p{listener, POLLIN, 0};
        // The 2 s wait keeps a client that never connects from hanging the test; -1 tells the
        // caller.
        if (poll(&p, 1, 2000) != 1)
            return -1;
        const int fd = accept(listener, nullptr, nullptr);
        char bytes[600];
        const ssize_t n = recv(fd, bytes, sizeof bytes, 0);
        // A single recv is taken as the request; a failed or empty read leaves it empty.
        request.assign(bytes, n > 0 ? static_cast<std::size_t>(n) : 0);
        return fd;
    }
    bool connection_waiting()
    {
        pollfd p{listener, POLLIN, 0};
        // With a zero timeout this only reports whether a connection is already waiting to be
        // accepted.
        return poll(&p, 1, 0) == 1;
    }
    // Drives the loop until the callback of r ran (real sockets: bounded wait).
    static bool answered(const result &r) { return run_until([&] { return r.calls > 0; }); }

    std::string dir;
    int listener = -1;
    // The bound test needs one more result than AT_CLIENT_MAX_PENDING; the vector is never
    // resized, so references to its elements stay valid.
    std::vector<result> results = std::vector<result>(12);
};

TEST_F(at_client_test, command_goes_out_and_the_whole_answer_comes_back_on_close)
{
    listen_slot(1);
    result &r = results[0];
    ASSERT_EQ(at_client_request(1, "at+cpin?\r", AT_CLIENT_DEADLINE, record, &r), 0);
    std::string request;
    const int fd = accept_request(request);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(request, "at+cpin?\r");
    // An answer in pieces, as a modem delivers it.
    const std::string pieces[] = {"at+cpin?\r\r\n", "+CPIN: SIM PIN\r\n", "\r\nOK\r\n"};
    for (const std::string &piece : pieces) {
        ASSERT_EQ(send(fd, piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
        // drain lets the loop read each piece as it arrives.
        drain();
    }
    EXPECT_EQ(r.calls, 0) << "the answer is complete only when the worker closes";
    close(fd);
    ASSERT_TRUE(answered(r));
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.answer, "at+cpin?\r\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(at_client_pending(), 0);
}

TEST_F(at_client_test, socket_failures_are_reported_from_the_loop_without_answer)
{
    struct failure {
        const char *what;
        bool listening;
        std::string command;
        const char *log;
    };
    const failure cases[] = {
        {"nobody listens", false, "at+cimi\r", "Failed to connect to socket for PPPD AT\n"},
        {"control byte inside", true, "at+cpin=\"1\x1a\"\r", "Refusing AT command with control characters for PPPD AT\n"},
        {"line feed inside", true, "at\nat+cmgd=1\r", "Refusing AT command with control characters for PPPD AT\n"},
        {"empty command", true, "", "Refusing AT command with control characters for PPPD AT\n"},
    };
    int n = 0;
    for (const failure &f : cases) {
        SCOPED_TRACE(f.what);
        // The first case needs nobody listening, so the socket is created only at the first case
        // that wants one.
        if (f.listening && listener < 0)
            listen_slot(0);
        captured_log().clear();
        result &r = results[n++];
        ASSERT_EQ(at_client_request(0, f.command, AT_CLIENT_DEADLINE, record, &r), 0);
        EXPECT_EQ(r.calls, 0) << "never called back from inside the request";
        // Every failure is reported on the next tick, after the request itself returned 0.
        tick();
        EXPECT_EQ(r.calls, 1);
        EXPECT_FALSE(r.answered);
        EXPECT_EQ(r.answer, "");
        EXPECT_TRUE(logged(LOG_ERR, f.log));
        if (f.listening) {
            EXPECT_FALSE(connection_waiting()) << "nothing may reach the worker";
        }
    }
}

TEST_F(at_client_test, deadline_ends_an_exchange_the_worker_never_finishes)
{
    listen_slot(0);
    result &r = results[0];
    ASSERT_EQ(at_client_request(0, "at+creg?\r", 8, record, &r), 0);
    std::string request;
    const int fd = accept_request(request);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "+CREG: 0,", 9, 0), 9);
    drain();
    // With a deadline of 8, eight ticks leave the exchange open and the ninth ends it, handing
    // over the partial answer with answered false.
    tick(8);
    EXPECT_EQ(r.calls, 0) << "called before its deadline";
    tick();
    EXPECT_EQ(r.calls, 1);
    EXPECT_FALSE(r.answered);
    EXPECT_EQ(r.answer, "+CREG: 0,");
    // The client has let go of its end.
    char byte;
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // recv returning 0 means the client closed its end.
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    close(fd);
    tick(20);
    EXPECT_EQ(r.calls, 1) << "called back twice";
}

TEST_F(at_client_test, command_and_answer_are_bounded)
{
    listen_slot(0);
    result &r = results[0];
    const std::string long_command = "at+cops=1,2,\"" + std::string(60, '9') + "\"\r";
    ASSERT_EQ(at_client_request(0, long_command, AT_CLIENT_DEADLINE, record, &r), 0);
    std::string request;
    const int fd = accept_request(request);
    ASSERT_GE(fd, 0);
    // The command goes out cut to 49 bytes and the answer is cut to 199, and reaching that cap
    // ends the exchange without the worker closing.
    EXPECT_EQ(request, long_command.substr(0, 49));
    const std::string flood(4000, 'A');
    ASSERT_EQ(send(fd, flood.data(), flood.size(), 0), static_cast<ssize_t>(flood.size()));
    ASSERT_TRUE(answered(r));
    EXPECT_EQ(r.answer, std::string(199, 'A'));
    close(fd);
}

TEST_F(at_client_test, answer_trickled_byte_by_byte_ends_after_twenty_reads)
{
    listen_slot(0);
    result &r = results[0];
    ASSERT_EQ(at_client_request(0, "at\r", AT_CLIENT_DEADLINE, record, &r), 0);
    std::string request;
    const int fd = accept_request(request);
    ASSERT_GE(fd, 0);
    // One byte per loop pass until the callback has run; the 25 rounds bound the loop if twenty
    // reads did not end the exchange.
    for (int i = 0; i < 25 && r.calls == 0; ++i) {
        ASSERT_EQ(send(fd, "x", 1, 0), 1);
        drain();
    }
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.answer, std::string(20, 'x'));
    close(fd);
}

TEST_F(at_client_test, open_exchanges_are_bounded_and_cancelled_quietly)
{
    listen_slot(0, 64);
    for (int i = 0; i < AT_CLIENT_MAX_PENDING; ++i)
        ASSERT_EQ(at_client_request(0, "at\r", AT_CLIENT_DEADLINE, record, &results[i]), 0);
    // The request past the limit is refused with -12 and leaves the count at the limit.
    EXPECT_EQ(at_client_request(0, "at\r", AT_CLIENT_DEADLINE, record, &results[AT_CLIENT_MAX_PENDING]), -12);
    EXPECT_EQ(at_client_pending(), AT_CLIENT_MAX_PENDING);
    for (int i = 0; i < AT_CLIENT_MAX_PENDING; ++i)
        at_client_cancel(&results[i]);
    EXPECT_EQ(at_client_pending(), 0);
    // Ticking past the deadline shows that cancelled exchanges never call back.
    tick(AT_CLIENT_DEADLINE + 2);
    for (const result &r : results)
        EXPECT_EQ(r.calls, 0);
}

// A bring-up chains its exchanges: the next one starts from the callback of the last.
struct chain {
    int left = 3;
    int done = 0;
};
// Starts the next request from inside the callback until three have run; slot 5 has no listener,
// so each request fails to connect and is reported on the next tick, giving one link per tick.
void next_link(void *data, bool, const std::string &)
{
    chain &c = *static_cast<chain *>(data);
    ++c.done;
    if (--c.left > 0) {
        ASSERT_EQ(at_client_request(5, "at\r", AT_CLIENT_DEADLINE, next_link, data), 0);
    }
}

TEST_F(at_client_test, callback_may_start_the_next_exchange)
{
    chain c;
    ASSERT_EQ(at_client_request(5, "at\r", AT_CLIENT_DEADLINE, next_link, &c), 0);
    // Three ticks for three links, since each failure waits for a tick of its own.
    tick(3);
    EXPECT_EQ(c.done, 3);
    EXPECT_EQ(at_client_pending(), 0);
}

} // namespace
