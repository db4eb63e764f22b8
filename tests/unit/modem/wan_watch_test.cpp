// The WAN carrier watch on a driven clock. The walk over netlink answers is fed recorded
// and hostile chunks; the watch itself gets a SEQPACKET socketpair in place of its netlink
// socket (the test plays the kernel), a fake worker answers the context query, the lock
// files live in a temporary directory, the WAN script is a stand-in that records its calls
// and the power-cycle commands are recorded instead of run.
#include "modem/at_client.h"
#include "modem/bringup.h"
#include "modem/modem.h"
#include "modem/modem_types.h"
#include "modem/wan_watch.h"
#include "runtime/context.h"

#include "loop_driver.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace {

// ---- netlink chunks --------------------------------------------------------------------

typedef std::vector<unsigned char> bytes;

// A message with the given header length and type; `size` bytes appended (default: the
// length rounded up to 4), payload after the header from `payload`, zeros after that.
void put(bytes &chunk, std::uint32_t length, std::uint16_t type, const bytes &payload = {}, std::size_t size = 0)
{
    // Both the header copy and the payload are clipped to size. So a size below the header, or
    // below the payload, yields a truncated message whose length field still says what was passed.
    if (size == 0)
        size = NLMSG_ALIGN(length);
    bytes m(size, 0);
    nlmsghdr h{};
    h.nlmsg_len = length;
    h.nlmsg_type = type;
    // NLM_F_MULTI is set, as on each part of a kernel dump answer.
    h.nlmsg_flags = NLM_F_MULTI;
    std::memcpy(m.data(), &h, std::min(sizeof h, size));
    for (std::size_t i = 0; i < payload.size() && NLMSG_HDRLEN + i < size; ++i)
        m[NLMSG_HDRLEN + i] = payload[i];
    chunk.insert(chunk.end(), m.begin(), m.end());
}

bytes link_record(int index, unsigned flags)
{
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = index;
    info.ifi_flags = flags;
    // IFLA_IFNAME "x": a realistic attribute after the record
    const unsigned char attribute[] = {8, 0, IFLA_IFNAME, 0, 'x', 0, 0, 0};
    bytes b(sizeof info + sizeof attribute);
    std::memcpy(b.data(), &info, sizeof info);
    std::memcpy(b.data() + sizeof info, attribute, sizeof attribute);
    return b;
}

// A complete link message as the kernel sends it.
void put_link(bytes &chunk, int index, unsigned flags)
{
    const bytes record = link_record(index, flags);
    // The length is the 16-byte ifinfomsg plus the 8-byte attribute after the header, already a
    // multiple of 4, so put adds no padding.
    put(chunk, static_cast<std::uint32_t>(NLMSG_HDRLEN + record.size()), RTM_NEWLINK, record);
}

// Administratively up but without IFF_RUNNING: the state that counts as a lost carrier when it
// belongs to the watched index.
const unsigned up = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
const unsigned up_running = up | IFF_RUNNING | 0x10000; // and lower layer up

// One chunk handed to wan_watch_scan for interface 7, and whether the scan must report a lost
// carrier.
struct scan_case {
    const char *what;
    bytes chunk;
    bool lost;
};

std::vector<scan_case> scan_cases()
{
    std::vector<scan_case> cases;
    // Each case builds its chunk through the lambda, so every row starts from an empty buffer.
    auto add = [&](const char *what, bool lost, auto build) {
        bytes chunk;
        build(chunk);
        cases.push_back({what, chunk, lost});
    };
    add("up without carrier", true, [](bytes &c) { put_link(c, 7, up); });
    add("up with carrier", false, [](bytes &c) { put_link(c, 7, up_running); });
    // Only up without running counts as a loss: a down interface reports none, with IFF_RUNNING or
    // without it.
    add("down", false, [](bytes &c) { put_link(c, 7, IFF_BROADCAST); });
    add("down and running", false, [](bytes &c) { put_link(c, 7, IFF_RUNNING); });
    add("another interface without carrier", false, [](bytes &c) { put_link(c, 8, up); });
    // Every message of a multi-part answer is read; here the loss sits in the third one.
    add("third of a dump", true, [](bytes &c) {
        put_link(c, 1, up_running);
        put_link(c, 2, up);
        put_link(c, 7, up);
    });
    // An NLMSG_ERROR message is stepped over and does not end the walk.
    add("after an error message", true, [](bytes &c) {
        put(c, NLMSG_HDRLEN + 20, NLMSG_ERROR);
        put_link(c, 7, up);
    });
    // Only RTM_NEWLINK is read as a link report, even when the record is the same.
    add("deleted link is not a report", false, [](bytes &c) {
        const bytes record = link_record(7, up);
        put(c, static_cast<std::uint32_t>(NLMSG_HDRLEN + record.size()), RTM_DELLINK, record);
    });
    // NLMSG_DONE ends the walk; a loss after it is not seen.
    add("after the end of the dump", false, [](bytes &c) {
        put(c, NLMSG_HDRLEN + 4, NLMSG_DONE);
        put_link(c, 7, up);
    });
    // Length 17 is aligned to 20, so the next header is found at offset 20, right after the
    // padding.
    add("length 17 steps over its padding", true, [](bytes &c) {
        put(c, 17, NLMSG_NOOP);
        put_link(c, 7, up);
    });
    // Lengths of zero, or anything under a header, cannot move the walk forward, so it stops there
    // and the loss behind them goes unseen.
    add("length zero ends the walk", false, [](bytes &c) {
        put(c, 0, NLMSG_NOOP, {}, NLMSG_HDRLEN);
        put_link(c, 7, up);
    });
    add("length below a header ends the walk", false, [](bytes &c) {
        put(c, 15, NLMSG_NOOP, {}, NLMSG_HDRLEN);
        put_link(c, 7, up);
    });
    // A length past the chunk's end marks a message that is not whole. Its flags are not read,
    // even though they are in the buffer.
    add("length beyond the chunk", false, [](bytes &c) {
        const bytes record = link_record(7, up);
        put(c, 4096, RTM_NEWLINK, record, NLMSG_HDRLEN + record.size());
    });
    // The largest 32-bit length must be turned away like any other that passes the chunk's end.
    add("largest length", false, [](bytes &c) {
        const bytes record = link_record(7, up);
        put(c, 0xFFFFFFFFu, RTM_NEWLINK, record, NLMSG_HDRLEN + record.size());
    });
    // Length 37 covers the header, the whole record and part of the attribute. So the message
    // counts, though the chunk stops before its padding up to 40.
    add("last message's padding missing from the chunk", true, [](bytes &c) {
        const bytes record = link_record(7, up);
        put(c, static_cast<std::uint32_t>(NLMSG_HDRLEN + record.size() - 3), RTM_NEWLINK, record,
            NLMSG_HDRLEN + record.size() - 3);
    });
    // Fifteen bytes: not even one header fits, so nothing is read.
    add("fewer bytes than a header", false, [](bytes &c) {
        put_link(c, 7, up);
        c.resize(NLMSG_HDRLEN - 1);
    });
    add("empty chunk", false, [](bytes &) {});
    // A link message too short for its record: what follows it (here a message whose
    // bytes read like the record of interface 7 without carrier) is not its record.
    add("link message without its record", false, [](bytes &c) {
        // A link message of header length only, followed by bytes laid out like a record.
        put(c, NLMSG_HDRLEN, RTM_NEWLINK);
        ifinfomsg fake{};
        fake.ifi_index = 7;
        fake.ifi_flags = up;
        // As a header its first four bytes give length 0, which ends the walk.
        bytes tail(2 * sizeof fake, 0);
        std::memcpy(tail.data(), &fake, sizeof fake);
        c.insert(c.end(), tail.begin(), tail.end());
    });
    return cases;
}

TEST(wan_watch_scan, walks_only_whole_messages_of_the_chunk)
{
    for (const scan_case &s : scan_cases()) {
        SCOPED_TRACE(s.what);
        // An exact-size copy on the heap: the sanitizers see any read past the chunk.
        std::unique_ptr<unsigned char[]> copy(new unsigned char[s.chunk.size() + 1]);
        std::copy(s.chunk.begin(), s.chunk.end(), copy.get());
        // Index 7 is the watched interface in every case.
        EXPECT_EQ(wan_watch_scan(copy.get(), s.chunk.size(), 7), s.lost);
    }
}

// ---- the watch ---------------------------------------------------------------------------

std::vector<std::string> commands_run; // power-cycle commands
// Stands in for the runner of the power-cycle commands: it keeps each command and reports success
// with 0.
int record_run(child_owner *, const char *command, int)
{
    commands_run.push_back(command);
    return 0;
}

std::map<std::string, int> interfaces; // name -> index; absent: -1
std::vector<std::string> looked_up;
// Records every name asked for, so tests can check which interface the watch followed. Unknown
// names give -1.
int fake_lookup(const char *name, int)
{
    looked_up.push_back(name);
    auto it = interfaces.find(name);
    return it == interfaces.end() ? -1 : it->second;
}

// The worker's AT socket, served from the loop; an empty answer keeps the connection open
// without a word (a modem that does not answer).
struct fake_worker {
    // Listening sockets bound to gpio_at0.sock and gpio_at1.sock in the test directory, where
    // SetUp points the AT client.
    int listeners[2] = {-1, -1}; // slots 0 and 1
    std::vector<std::string> answers; // in turn; the last one stays
    std::vector<std::string> requests;
    // Connections accepted but never answered; TearDown closes them.
    std::vector<int> held;

    static void accept_one(int fd, void *data)
    {
        fake_worker &w = *static_cast<fake_worker *>(data);
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        char buffer[100];
        // One non-blocking read: whatever bytes had arrived, possibly none, go into requests.
        const ssize_t n = recv(c, buffer, sizeof buffer, MSG_DONTWAIT);
        w.requests.emplace_back(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        std::string answer = w.answers.empty() ? std::string() : w.answers.front();
        if (w.answers.size() > 1)
            w.answers.erase(w.answers.begin());
        if (answer.empty()) {
            w.held.push_back(c);
            return;
        }
        EXPECT_EQ(send(c, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
        close(c);
    }
};

// Builds a full reply as the client receives it: the echoed query, the given lines, a blank line
// and the final OK.
std::string scact(const std::string &lines)
{
    return "at!scact?\r\r\n" + lines + "\r\n\r\nOK\r\n";
}

class wan_watch_test : public loop_test {
protected:
    // Every path used by the bring-up and the watch is moved into a fresh temporary directory. The
    // runner and the index lookup are replaced by the recorders. Both AT sockets are listening
    // before any test starts the watch.
    void SetUp() override
    {
        loop_test::SetUp();
        char tmp[] = "/tmp/wanwatchXXXXXX";
        ASSERT_NE(mkdtemp(tmp), nullptr);
        dir = tmp;
        modem_bringup_paths().lock_dir = dir;
        modem_bringup_paths().dev_dir = dir;
        modem_bringup_paths().gpio = "/nonexistent/gpio";
        modem_bringup_paths().wan_script = dir + "/S45wan.sh";
        {
            std::ofstream script(dir + "/S45wan.sh");
            // The script appends its first argument to wan-calls, so script_calls reads back each
            // "start" or "stop" in call order.
            script << "#!/bin/sh\necho \"$1\" >> " << dir << "/wan-calls\n";
        }
        chmod((dir + "/S45wan.sh").c_str(), 0755);
        at_client_set_socket_format((dir + "/gpio_at%d.sock").c_str());
        modem_bringup_set_runner(record_run);
        modem_bringup_reset_counters();
        wan_watch_set_index_lookup(fake_lookup);
        interfaces = {{"wwan0", 7}};
        looked_up.clear();
        commands_run.clear();
        for (int slot = 0; slot < 2; ++slot) {
            int &listener = worker.listeners[slot];
            listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s/gpio_at%d.sock", dir.c_str(), slot);
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            ASSERT_EQ(listen(listener, 8), 0);
            ASSERT_EQ(sys_add_fd(listener, fake_worker::accept_one, &worker), 0);
        }
        // By default context 1 is reported active, so a carrier report leads to no power cycle
        // unless a test changes the answer.
        worker.answers = {scact("!SCACT: 1,1")};
        // Wan mode without ppp on slot 0, so the interface is wwan0 and the marker ppp0 applies.
        // Gpio 7 shows up in the power-cycle command, and restart lets a second update replace the
        // running watch.
        m.name = "modem1";
        m.wan_start = true;
        m.slot = 0;
        m.gpio = 7;
        m.cmd_on = 1;
        m.timeout = 2;
        m.restart = true;
    }
    void TearDown() override
    {
        // The watch and the AT client are stopped before the held connections and the kernel end
        // they may still use are closed.
        gpio_wan_watch_stop(&m);
        at_client_cancel(&m);
        for (int fd : worker.held)
            close(fd);
        if (kernel >= 0)
            close(kernel);
        for (int listener : worker.listeners) {
            sys_remove_fd(listener);
            close(listener);
        }
        modem_bringup_set_runner(nullptr);
        // A default modem_paths puts the paths back for the next test.
        modem_bringup_paths() = modem_paths();
        wan_watch_set_index_lookup(nullptr);
        at_client_set_socket_format(nullptr);
        loop_test::TearDown();
        // Children are reaped once the loop is torn down, and only then is the directory removed.
        reap_all();
        std::system(("rm -rf " + dir).c_str());
    }

    // The watch starts; the test takes the kernel's place on the other end of its socket.
    void start()
    {
        // The update opens the netlink socket, puts it on the loop and runs the WAN script with
        // "start".
        gpio_wan_watch_update(&m);
        ASSERT_GT(m.watch_fd, 0);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        // dup2 puts the socketpair end on the watch's own descriptor number, so m.watch_fd and the
        // loop's registration stay as they were while all traffic goes to the test. SOCK_SEQPACKET
        // keeps each send a separate message, as netlink datagrams are.
        ASSERT_EQ(dup2(pair[0], m.watch_fd), m.watch_fd);
        close(pair[0]);
        // A kernel end left from an earlier start belongs to the socket just replaced.
        if (kernel >= 0)
            close(kernel);
        kernel = pair[1];
    }
    static void settle()
    {
        // Twenty drains give chained steps time to finish: connect, accept, answer and the read of
        // the reply.
        for (int i = 0; i < 20; ++i)
            drain();
    }
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i) {
            // One step of the driven clock, then the loop runs whatever became due.
            sys_tick();
            settle();
        }
    }
    // Requests that reached the kernel's end since the last call.
    std::vector<bytes> requests()
    {
        std::vector<bytes> got;
        // 64 bytes is more than the 20-byte dump request.
        unsigned char buffer[64];
        ssize_t n;
        while ((n = recv(kernel, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            got.emplace_back(buffer, buffer + n);
        return got;
    }
    // The kernel answers with these chunks; the loop reads them.
    void answer(const std::vector<bytes> &chunks)
    {
        // One send per chunk, so the watch reads each as its own message.
        for (const bytes &c : chunks)
            ASSERT_EQ(send(kernel, c.data(), c.size(), 0), static_cast<ssize_t>(c.size()));
        settle();
    }
    void answer_with(int index, unsigned flags)
    {
        bytes dump;
        // The dump starts with the loopback interface at index 1, up and running, before the
        // interface under test. NLMSG_DONE follows as a chunk of its own.
        put_link(dump, 1, IFF_UP | IFF_LOOPBACK | IFF_RUNNING);
        put_link(dump, index, flags);
        bytes done;
        put(done, NLMSG_HDRLEN + 4, NLMSG_DONE);
        answer({dump, done});
    }
    bool marker() const { return access((dir + "/ppp0").c_str(), F_OK) == 0; }
    void touch(const std::string &name, const std::string &text = "") const
    {
        std::ofstream(dir + "/" + name) << text;
    }
    int queries() const
    {
        // Counts only the exact context query; requests made of other text are left out.
        return static_cast<int>(std::count(worker.requests.begin(), worker.requests.end(), "at!scact?\r"));
    }
    static int count_log(int priority, const std::string &text)
    {
        return static_cast<int>(std::count_if(captured_log().begin(), captured_log().end(), [&](const log_line &l) {
            return l.priority == priority && l.text == text;
        }));
    }
    // Every child forked so far has ended: what the WAN script recorded is complete.
    static void reap_all()
    {
        // waitpid(-1) fails once no child is left, and an interrupted wait (EINTR) is retried.
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
    }
    std::vector<std::string> script_calls() const
    {
        // The script is written to by children, so all of them are reaped before the file is read.
        reap_all();
        std::ifstream in(dir + "/wan-calls");
        std::vector<std::string> calls;
        for (std::string line; std::getline(in, line);)
            calls.push_back(line);
        return calls;
    }
    bool closed_by_watch()
    {
        char c;
        // A read of 0 bytes means the watch closed its end. With the end still open and nothing
        // pending, recv fails instead.
        return recv(kernel, &c, 1, MSG_DONTWAIT) == 0;
    }

    std::string dir;
    fake_worker worker;
    modem_record m;
    // -1 until start() takes the kernel's place.
    int kernel = -1;
};

TEST_F(wan_watch_test, outside_wan_mode_the_start_only_says_so)
{
    struct scenario {
        bool ppp, wan;
    };
    // The watch runs only in wan mode without ppp; that case is the one the other tests use.
    const scenario cases[] = {{true, true}, {true, false}, {false, false}};
    for (const scenario &s : cases) {
        SCOPED_TRACE(testing::Message() << "ppp " << s.ppp << " wan " << s.wan);
        captured_log().clear();
        m.ppp_start = s.ppp;
        m.wan_start = s.wan;
        gpio_wan_watch_update(&m);
        EXPECT_TRUE(logged(LOG_INFO, "WAN CARRIER check disabled\n"));
        EXPECT_EQ(m.watch_fd, -1);
        // Two ticks past the first delay would have brought a request and a query if a watch were
        // running.
        ticks(WAN_WATCH_FIRST_DELAY + 2);
        EXPECT_EQ(queries(), 0);
        EXPECT_TRUE(script_calls().empty());
    }
}

TEST_F(wan_watch_test, start_runs_the_wan_script_and_asks_for_the_links_after5s_then_every10s)
{
    start();
    // The script runs at start, before any request is made.
    EXPECT_EQ(script_calls(), std::vector<std::string>{"start"});
    ticks(WAN_WATCH_FIRST_DELAY);
    EXPECT_TRUE(requests().empty());
    for (std::uint32_t sequence = 1; sequence <= 3; ++sequence) {
        ticks(1);
        const std::vector<bytes> got = requests();
        ASSERT_EQ(got.size(), 1u);
        // The dump request holds length 17 (the 16-byte header plus one family byte), type
        // RTM_GETLINK and flags NLM_F_REQUEST with NLM_F_DUMP. The sequence sits in byte 8, then
        // port id 0 and family AF_PACKET.
        const bytes expected = {17, 0, 0, 0, RTM_GETLINK, 0, 0x01, 0x03, static_cast<unsigned char>(sequence), 0, 0, 0,
                                0,  0, 0, 0, AF_PACKET,   0, 0,    0};
        EXPECT_EQ(got[0], expected);
        // The remaining ticks of the interval stay quiet; the next request comes on the last one.
        ticks(WAN_WATCH_INTERVAL - 1);
        EXPECT_TRUE(requests().empty());
    }
}

TEST_F(wan_watch_test, socket_forgotten_by_the_loop_is_taken_up_again_at_the_first_request)
{
    // At start-up the configuration is read before the loop is set up, and setting it up
    // forgets every registration made before.
    start();
    // Re-initialising the loop drops every registration: the watch socket and both listeners. Only
    // the listeners are added back here.
    sys_init_fds();
    ASSERT_EQ(sys_init_timers_manual(), 0);
    for (int listener : worker.listeners)
        ASSERT_EQ(sys_add_fd(listener, fake_worker::accept_one, &worker), 0);
    // The first timed request takes the watch socket up again, so the answer is read, the marker
    // appears and one query follows.
    ticks(WAN_WATCH_FIRST_DELAY + 1);
    ASSERT_EQ(requests().size(), 1u);
    answer_with(7, up_running);
    EXPECT_TRUE(marker());
    EXPECT_EQ(queries(), 1);
}

TEST_F(wan_watch_test, interface_up_without_carrier_power_cycles_once_and_ends_the_watch)
{
    // The marker exists beforehand, so the test can see that the loss removes it.
    touch("ppp0");
    worker.answers = {scact("!SCACT: 1,0")}; // the context is down too: still one power cycle
    start();
    answer_with(7, up);
    EXPECT_TRUE(logged(LOG_INFO, "wwan0: carrier lost\n"));
    EXPECT_EQ(looked_up, std::vector<std::string>{"wwan0"});
    EXPECT_FALSE(marker());
    EXPECT_EQ(queries(), 1);
    EXPECT_TRUE(commands_run.empty()) << "the power cycle waits for the next tick";
    ticks(1);
    ASSERT_EQ(commands_run.size(), 1u);
    // The command holds the gpio program, gpio 7 and the value 0.
    EXPECT_NE(commands_run[0].find("/nonexistent/gpio 7 0;"), std::string::npos) << commands_run[0];
    EXPECT_TRUE(logged(LOG_DEBUG, "gpio_wan_cleanup: clean up from previous run\n"));
    EXPECT_EQ(m.watch_fd, -1);
    EXPECT_TRUE(closed_by_watch());
    // Twenty intervals later there is still one command and one log line: the ended watch neither
    // asks nor reports.
    ticks(2 * WAN_WATCH_INTERVAL);
    EXPECT_EQ(commands_run.size(), 1u);
    EXPECT_EQ(count_log(LOG_INFO, "wwan0: carrier lost\n"), 1);
}

TEST_F(wan_watch_test, answers_without_loss_keep_the_marker)
{
    struct scenario {
        const char *what;
        int slot;
        std::map<std::string, int> interfaces;
        int index;
        unsigned flags;
        bool marker;
    };
    // Without wwan0 the lookup gives -1: answers are not searched, yet the marker is made. A
    // carrier on slot 1 makes no marker, since the marker belongs to slot 0.
    const scenario cases[] = {
        {"carrier", 0, {{"wwan0", 7}}, 7, up_running, true},
        {"interface down", 0, {{"wwan0", 7}}, 7, IFF_BROADCAST, true},
        {"another interface without carrier", 0, {{"wwan0", 7}}, 8, up, true},
        {"no wwan0: answers ignored, marker made", 0, {}, -1, up, true},
        {"slot 1 has no marker", 1, {{"wwan1", 7}}, 7, up_running, false},
    };
    for (const scenario &s : cases) {
        SCOPED_TRACE(s.what);
        // Each scenario begins without a marker. start() replaces the previous watch because
        // restart is set.
        unlink((dir + "/ppp0").c_str());
        worker.requests.clear();
        looked_up.clear();
        m.slot = s.slot;
        interfaces = s.interfaces;
        start();
        answer_with(s.index, s.flags);
        EXPECT_EQ(looked_up, std::vector<std::string>{"wwan" + std::to_string(s.slot)});
        EXPECT_EQ(marker(), s.marker);
        EXPECT_EQ(queries(), 1);
        // Two ticks give a scheduled power cycle time to run, had one been scheduled.
        ticks(2);
        EXPECT_TRUE(commands_run.empty());
        EXPECT_GT(m.watch_fd, 0);
    }
    EXPECT_FALSE(logged(LOG_INFO, "wwan0: carrier lost\n"));
}

TEST_F(wan_watch_test, loss_on_slot1_power_cycles_and_leaves_the_marker_alone)
{
    touch("ppp0");
    m.slot = 1;
    interfaces = {{"wwan1", 9}};
    start();
    answer_with(9, up);
    EXPECT_TRUE(logged(LOG_INFO, "wwan1: carrier lost\n"));
    // A loss on slot 1 leaves slot 0's marker in place.
    EXPECT_TRUE(marker());
    ticks(1);
    EXPECT_EQ(commands_run.size(), 1u);
}

// The bring-up renames the interface to "wwan<unit>" when the SIM's table entry gives a
// unit of its own; the watch follows it there. The marker belongs to slot 0 whatever the name.
TEST_F(wan_watch_test, loss_is_seen_under_the_name_the_bring_up_gave_the_interface)
{
    struct scenario {
        const char *what;
        int slot;
        int unit; // as the bring-up left it; -1: no bring-up yet
        std::string name;
        bool marker_after;
    };
    const scenario cases[] = {
        {"no bring-up yet", 0, -1, "wwan0", false},
        {"kept its name", 0, 0, "wwan0", false},
        {"renamed to the unit of its SIM", 0, 2, "wwan2", false},
        {"slot 1, no bring-up yet", 1, -1, "wwan1", true},
        {"slot 1 renamed to unit 0", 1, 0, "wwan0", true},
        {"slot 1 renamed to unit 3", 1, 3, "wwan3", true},
    };
    for (const scenario &s : cases) {
        SCOPED_TRACE(s.what);
        touch("ppp0");
        looked_up.clear();
        commands_run.clear();
        captured_log().clear();
        m.slot = s.slot;
        m.ppp_unit = s.unit;
        interfaces = {{s.name, 7}}; // after a rename the first name is gone
        start();
        answer_with(7, up);
        // The name asked for is wwan<ppp_unit> once the bring-up has set a unit, and wwan<slot>
        // while ppp_unit is -1.
        EXPECT_EQ(looked_up, std::vector<std::string>{s.name});
        EXPECT_TRUE(logged(LOG_INFO, s.name + ": carrier lost\n"));
        EXPECT_EQ(marker(), s.marker_after);
        ticks(1);
        EXPECT_EQ(commands_run.size(), 1u);
        EXPECT_EQ(m.watch_fd, -1);
    }
}

TEST_F(wan_watch_test, context_query_power_cycles_unless_context_one_is_active)
{
    struct scenario {
        std::string answer;
        bool power_cycle;
    };
    // A power cycle follows when the reply holds "!SCACT:" in capitals and its first such line,
    // blanks allowed after the colon, does not read 1,1, with or without a final OK. Error
    // replies, other spellings and text that is no reply at all leave the modem alone.
    const scenario cases[] = {
        {scact("!SCACT: 1,1"), false},
        {scact("!SCACT:1,1"), false},
        {scact("!SCACT: \t1,1"), false},
        {scact("!SCACT: 1,1\r\n!SCACT: 2,0"), false},
        {scact("!SCACT: 1,0"), true},
        {scact("!SCACT: 0"), true},
        {scact("!SCACT: 2,1\r\n!SCACT: 1,1"), true},
        {scact("!SCACT: 1,"), true},
        {"at!scact?\r\r\n!SCACT: 1,0", true}, // no final result
        {"at!scact?\r\r\nERROR\r\n", false},
        {"at!scact?\r\r\n+CME ERROR: 3\r\n", false},
        {scact("!scact: 1,0"), false},
        {scact("!SCACT 1,0"), false},
        {"** Error: lock file found\n", false},
    };
    for (const scenario &s : cases) {
        SCOPED_TRACE(s.answer);
        commands_run.clear();
        worker.requests.clear();
        worker.answers = {s.answer};
        start();
        // A report with carrier is what makes the watch ask about the context.
        answer_with(7, up_running);
        ASSERT_EQ(queries(), 1);
        ticks(1);
        EXPECT_EQ(commands_run.size(), s.power_cycle ? 1u : 0u);
        // The watch ends exactly when a power cycle is run.
        EXPECT_EQ(m.watch_fd > 0, !s.power_cycle);
    }
}

TEST_F(wan_watch_test, no_context_query_while_the_last_is_unanswered)
{
    worker.answers = {""}; // the modem stays silent
    start();
    answer_with(7, up_running);
    // A second report while the first query is still pending sends no new query.
    answer_with(7, up_running);
    EXPECT_EQ(queries(), 1);
    // Once the client has given up, the next report asks again, and silence alone never power
    // cycles.
    ticks(AT_CLIENT_DEADLINE + 1); // the client gives up on it
    worker.answers = {scact("!SCACT: 1,1")};
    answer_with(7, up_running);
    EXPECT_EQ(queries(), 2);
    EXPECT_TRUE(commands_run.empty());
}

TEST_F(wan_watch_test, no_at_socket_means_no_power_cycle)
{
    // No socket exists under this pattern, so each connect fails.
    at_client_set_socket_format((dir + "/missing%d.sock").c_str());
    start();
    answer_with(7, up_running);
    ticks(2);
    EXPECT_TRUE(logged(LOG_ERR, "Failed to connect to socket for PPPD AT\n"));
    EXPECT_TRUE(commands_run.empty());
    // The marker comes from the link report alone, whatever happens to the query.
    EXPECT_TRUE(marker());
}

TEST_F(wan_watch_test, many_chunks_are_read_over_several_passes)
{
    start();
    bytes quiet;
    put_link(quiet, 1, up_running);
    // More chunks than one pass reads, with the loss only in the last one.
    std::vector<bytes> chunks(WAN_WATCH_MAX_CHUNKS + 5, quiet);
    bytes loss;
    put_link(loss, 7, up);
    chunks.push_back(loss);
    answer(chunks);
    EXPECT_TRUE(logged(LOG_INFO, "wwan0: carrier lost\n"));
    // The interface index is looked up once per pass over the socket.
    EXPECT_EQ(looked_up.size(), 2u) << "two passes over the socket";
}

TEST_F(wan_watch_test, stale_master_lock_is_removed_at_the_start)
{
    // A child that has exited and been reaped, giving a pid of an ended process.
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    struct scenario {
        std::string text;
        bool kept;
    };
    // The lock named "modem" is removed when it holds this process's pid, an ended pid with or
    // without a newline, or a number too large. It is kept for a live parent, empty text, 0, -1 or
    // a non-number.
    const scenario cases[] = {
        {std::to_string(getpid()), false},
        {std::to_string(dead), false},
        {std::to_string(dead) + "\n", false},
        {std::to_string(getppid()), true},
        {"", true},
        {"0", true},
        {"-1", true},
        {"holder", true},
        {"99999999999999999999", false},
    };
    for (const scenario &s : cases) {
        SCOPED_TRACE(s.text);
        touch("modem", s.text);
        // The update alone checks the lock; no kernel end is needed.
        gpio_wan_watch_update(&m);
        EXPECT_EQ(access((dir + "/modem").c_str(), F_OK) == 0, s.kept);
        unlink((dir + "/modem").c_str());
    }
}

TEST_F(wan_watch_test, restart_replaces_the_watch)
{
    start();
    ticks(WAN_WATCH_FIRST_DELAY + 1);
    EXPECT_EQ(requests().size(), 1u);
    // A duplicate keeps the old kernel end open, so its close by the watch can be observed.
    const int old_kernel = dup(kernel);
    start(); // a configuration read with restart
    EXPECT_TRUE(logged(LOG_DEBUG, "gpio_wan_cleanup: clean up from previous run\n"));
    char c;
    EXPECT_EQ(recv(old_kernel, &c, 1, MSG_DONTWAIT), 0) << "the old socket is closed";
    close(old_kernel);
    ticks(WAN_WATCH_FIRST_DELAY + 1);
    std::vector<bytes> got = requests();
    ASSERT_EQ(got.size(), 1u) << "one timer, started anew";
    // Byte 8 holds the sequence, and the numbering carries on across the replaced watch.
    EXPECT_EQ(got[0][8], 2) << "the sequence goes on";
    ticks(WAN_WATCH_INTERVAL);
    EXPECT_EQ(requests().size(), 1u);
    // Each start runs the WAN script again.
    EXPECT_EQ(script_calls(), (std::vector<std::string>{"start", "start"}));
}

TEST_F(wan_watch_test, restart_drops_a_power_cycle_not_yet_run)
{
    start();
    answer_with(7, up);
    EXPECT_TRUE(logged(LOG_INFO, "wwan0: carrier lost\n"));
    // The replacing start drops the power cycle scheduled for the next tick, and the new watch
    // keeps running.
    start(); // a configuration read with restart before the next tick
    ticks(2);
    EXPECT_TRUE(commands_run.empty());
    EXPECT_GT(m.watch_fd, 0);
}

TEST_F(wan_watch_test, power_cycle_step_stops_the_watch)
{
    start();
    answer_with(7, up_running);
    // Running the power-cycle step directly stops the watch, runs the command once, and leaves
    // nothing for later ticks.
    gpio_modem_power_cycle(8, &m.owner, 0);
    EXPECT_EQ(m.watch_fd, -1);
    EXPECT_TRUE(closed_by_watch());
    EXPECT_EQ(commands_run.size(), 1u);
    ticks(2 * WAN_WATCH_INTERVAL);
    EXPECT_EQ(commands_run.size(), 1u);
    // Stopping a watch that is not running says nothing.
    captured_log().clear();
    gpio_wan_watch_stop(&m);
    EXPECT_TRUE(captured_log().empty());
}

TEST_F(wan_watch_test, exit_callback_of_a_dial_starts_the_watch)
{
    gpio_wan_watch_start_exit(0, &m.owner, 0);
    EXPECT_GT(m.watch_fd, 0);
    EXPECT_EQ(script_calls(), std::vector<std::string>{"start"});
}

TEST_F(wan_watch_test, no_socket_no_watch_and_no_script)
{
    // A current RLIMIT_NOFILE of 0 makes socket creation fail with EMFILE. The limit is put back
    // right after the update so the rest of the test can open files.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    gpio_wan_watch_update(&m);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(logged(LOG_ERR, "WAN CARRIER check: creating NETLINK socket failed: Too many open files\n"));
    EXPECT_EQ(m.watch_fd, -1);
    ticks(WAN_WATCH_FIRST_DELAY + 2);
    EXPECT_TRUE(script_calls().empty());
}

// ---- termination -------------------------------------------------------------------------

std::string marker_for_status;
int status_seen = -1;
// Serves as the status value function. It records whether the marker file exists at the moment the
// status is refreshed, so status_seen shows whether, and after what, the refresh came; -1 means it
// never ran.
int status_from_marker(int)
{
    status_seen = access(marker_for_status.c_str(), F_OK) == 0 ? 1 : 0;
    return status_seen;
}

TEST_F(wan_watch_test, termination_in_wan_mode_drops_the_marker_and_stops_the_wan_script)
{
    struct scenario {
        bool ppp, wan;
        bool stopped;
    };
    // Only wan mode without ppp stops anything; the other two leave the marker and the script
    // alone.
    const scenario cases[] = {{false, true, true}, {true, true, false}, {false, false, false}};
    for (const scenario &s : cases) {
        SCOPED_TRACE(testing::Message() << "ppp " << s.ppp << " wan " << s.wan);
        unlink((dir + "/wan-calls").c_str());
        // A fresh context for each scenario; its first modem plays modem1.
        auto ctx = std::make_unique<sentrad_context>();
        modem_record &modem1 = ctx->modems[0];
        modem1.wan_start = s.wan;
        modem1.ppp_start = s.ppp;
        marker_for_status = dir + "/ppp0";
        status_seen = -1;
        ctx->status.value_fn = status_from_marker;
        touch("ppp0");
        gpio_wan_terminate(ctx.get());
        EXPECT_EQ(marker(), !s.stopped);
        // The status is refreshed after the marker is removed, so it reads 0.
        EXPECT_EQ(status_seen, s.stopped ? 0 : -1) << "refreshed once the marker is gone";
        EXPECT_EQ(script_calls(), s.stopped ? std::vector<std::string>{"stop"} : std::vector<std::string>{});
    }
}

} // namespace
