// Shared fixtures of the quarn unit tests: a log recorder, a settable clock for both
// quarn and the event loop, and a loopback "tracking server" end driven by hand.
#pragma once

#include "clock.h"
#include "config.h"
#include "log.h"

#include <usl_daemon.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

struct log_recorder {
    std::vector<std::pair<int, std::string>> lines;
    log_recorder() { qlog_set_sink([this](int p, const std::string &t) { lines.emplace_back(p, t); }); }
    ~log_recorder() { qlog_set_sink({}); }
    bool has(int priority, const std::string &text) const
    {
        for (const auto &l : lines)
            if (l.first == priority && l.second == text)
                return true;
        return false;
    }
    int count(const std::string &text) const
    {
        int n = 0;
        for (const auto &l : lines)
            n += l.second == text;
        return n;
    }
};

// Seconds of "time of day" and of the loop's clock move together, by hand.
struct manual_clock {
    long seconds = 1000000;
    manual_clock()
    {
        quarn_set_clock([this] { return timeval{seconds, 0}; });
        usl_daemon::instance().set_clock([this] { return static_cast<std::int64_t>(seconds) * 1000; });
    }
    ~manual_clock()
    {
        quarn_set_clock({});
        usl_daemon::instance().set_clock({});
    }
    void advance(long s) { seconds += s; }
};

// One listening socket on 127.0.0.1 and the connection accepted from it.
struct loopback_server {
    int listener = -1, peer = -1;
    int port = 0;
    explicit loopback_server(int wanted_port = 0, int backlog = 5)
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(wanted_port));
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t size = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &size);
        port = ntohs(a.sin_port);
        listen(listener, backlog);
    }
    ~loopback_server()
    {
        drop();
        if (listener >= 0)
            close(listener);
    }
    bool accept_one()
    {
        if (peer >= 0)
            return true;
        peer = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        return peer >= 0;
    }
    void stop_listening()
    {
        close(listener);
        listener = -1;
    }
    void reset() // close with a TCP reset instead of a FIN
    {
        linger l{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        drop();
    }
    void drop()
    {
        if (peer >= 0)
            close(peer);
        peer = -1;
    }
    std::string read_all()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while (peer >= 0 && (n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    void write(const std::string &text) { (void)::send(peer, text.data(), text.size(), MSG_NOSIGNAL); }
};

// Serve the loop until nothing more is ready (at most `rounds` rounds).
inline void pump(int rounds = 5)
{
    for (int i = 0; i < rounds; ++i)
        usl_daemon::instance().run_once(10);
}

