// Shared fixtures of the bridge's unit tests: frame builder, pseudo-terminal "adapter",
// recording observer, a loop on a test-owned clock, captured standard output.
#pragma once

#include "message.h"
#include "usl_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bvtest {

// A VIMCOM frame: STX, payload bytes plus their XOR checksum as hex text, ETX.
inline std::string frame(std::initializer_list<int> bytes, bool lower = false)
{
    std::string hex;
    unsigned sum = 0;
    char pair[4];
    for (int b : bytes) {
        std::snprintf(pair, sizeof pair, lower ? "%02x" : "%02X", b & 0xff);
        hex += pair;
        sum ^= static_cast<unsigned>(b & 0xff);
    }
    std::snprintf(pair, sizeof pair, lower ? "%02x" : "%02X", sum);
    return "\x02" + hex + pair + "\x03";
}

// Collects the (attribute, value) pairs and raw texts an adapter announces.
struct recorder : observer {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> raw;
    void update(message &m) override
    {
        pairs.push_back(m.format());
        raw.push_back(m.data());
    }
};

// The far end of a serial line: the master of a pseudo-terminal whose slave the code
// under test opens as its "device".
struct pty_adapter {
    int master = -1;
    std::string device;
    pty_adapter()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        grantpt(master);
        unlockpt(master);
        char name[128];
        ptsname_r(master, name, sizeof name);
        device = name;
    }
    ~pty_adapter() { close(master); }
    void write_text(const std::string &s) const
    {
        const ssize_t n = ::write(master, s.data(), s.size());
        (void)n;
    }
    // What the code under test wrote, waiting up to `ms` for the first byte.
    std::string read_text(int ms = 200) const
    {
        std::string out;
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, out.empty() ? ms : 20) > 0) {
            char buf[512];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

// Standard output captured for the lifetime of the object.
struct capture_cout {
    std::ostringstream text;
    std::streambuf *old;
    capture_cout() : old(std::cout.rdbuf(text.rdbuf())) {}
    ~capture_cout() { std::cout.rdbuf(old); }
    std::string str() const { return text.str(); }
};

// The process-wide loop, emptied and put on a clock the test owns.
struct test_loop {
    usl_daemon &d = usl_daemon::instance();
    std::int64_t now = 1000000;
    test_loop()
    {
        d.clear_fd();
        d.clear_timer();
        d.set_clock([this] { return now; });
    }
    ~test_loop()
    {
        d.clear_fd();
        d.clear_timer();
        d.set_clock({});
    }
    // One round after moving the clock on by `ms`; descriptors get `wait_ms` to turn up.
    void step(int ms, int wait_ms = 0)
    {
        now += ms;
        d.run_once(wait_ms);
    }
};

} // namespace bvtest
