// The modem bring-up on a driven clock: a fake worker answers the AT commands from a table,
// the lock files and devices live in a temporary directory, and the power-cycle commands
// are recorded instead of run.
#include "modem/at_client.h"
#include "modem/bringup.h"
#include "modem/modem.h"
#include "modem/modem_types.h"

#include "loop_driver.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

namespace {

// Cleared in SetUp and again by any test that counts only the commands run after a given point;
// dials() narrows it down to pppd and chat.
std::vector<std::string> commands_run; // power-cycle commands and dials, in order
// The scenarios use -10 where the child cannot be forked and -11 where a child of the modem still
// runs; 0 lets the dial go ahead.
int dial_result = 0;                      // what the runner answers for pppd and chat
int power_result = 0;                     // and for the power-cycle commands
// A dial is any command that begins with "pppd " or "chat ". Calling rfind at position 0 makes
// this a prefix test, so a power-cycle script that mentions either word later on does not count.
bool is_dial(const std::string &command)
{
    return command.rfind("pppd ", 0) == 0 || command.rfind("chat ", 0) == 0;
}
// Installed as the bring-up's runner by SetUp. It checks the shell flag, records the command and
// returns the chosen result without starting anything. No child ever ends on its own, so tests
// call the owner's exit_callback themselves when they need the step that follows a child's end.
int record_run(child_owner *, const char *command, int use_shell)
{
    // Only pppd must come without a shell. The chat script needs one for its redirections, and the
    // power-cycle commands are shell scripts, so every other command must ask for a shell.
    const bool pppd = std::string(command).rfind("pppd ", 0) == 0;
    EXPECT_EQ(use_shell, pppd ? 0 : 1) << command; // pppd's arguments never meet a shell
    commands_run.push_back(command);
    return is_dial(command) ? dial_result : power_result;
}

// The pause at the end of a power-cycle command.
int pause_of(const std::string &command)
{
    // Takes the integer after the last "sleep ". For a power cycle ending in "\tsleep 120" that is
    // 120, the back-off pause, rather than the earlier sleep that m.timeout sets.
    return std::atoi(command.substr(command.rfind("sleep ") + 6).c_str());
}

// The worker's AT socket, answered from the loop.
struct fake_worker {
    // A nonblocking UNIX stream socket bound to gpio_at0.sock in the test directory. The loop
    // serves it through accept_one.
    int listener = -1;
    // A command keeps its last answer for good, because accept_one drops the front answer only
    // while more than one is left. So {A, B} answers A, then B, then B again.
    std::map<std::string, std::vector<std::string>> answers; // command -> answers in turn
    // Each request exactly as received, with its trailing carriage return, so tests compare
    // against strings such as "at+cpin?\r".
    std::vector<std::string> requests;
    bool client_may_leave = false; // the daemon may drop an exchange before its answer

    // Handles one exchange per connection: accept, read once, answer, close. Only what is already
    // in the socket is read, up to 100 bytes, in a single nonblocking recv. A failed or empty read
    // becomes an empty request, which still gets the ERROR answer.
    static void accept_one(int fd, void *data)
    {
        fake_worker &w = *static_cast<fake_worker *>(data);
        // A failed accept leaves nothing to record or answer.
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        char bytes[100];
        const ssize_t n = recv(c, bytes, sizeof bytes, MSG_DONTWAIT);
        std::string request(bytes, n > 0 ? static_cast<std::size_t>(n) : 0);
        w.requests.push_back(request);
        // The lookup key drops one trailing carriage return. That way answers are keyed as
        // "at+cimi" while requests keep "at+cimi\r".
        if (!request.empty() && request.back() == '\r')
            request.pop_back();
        auto it = w.answers.find(request);
        // A command with no entry, or with an empty answer list, gets its echo followed by ERROR.
        std::string answer = request + "\r\r\nERROR\r\n";
        if (it != w.answers.end() && !it->second.empty()) {
            answer = it->second.front();
            if (it->second.size() > 1)
                it->second.erase(it->second.begin());
        }
        // With MSG_NOSIGNAL, a peer that already hung up yields an EPIPE error rather than a
        // SIGPIPE that would end the test process.
        const ssize_t sent = send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        // A short or failed send fails the test, unless client_may_leave is set and the peer is
        // gone. That happens when a power cycle drops the exchange before its answer is read.
        if (!(w.client_may_leave && sent < 0 && (errno == EPIPE || errno == ECONNRESET))) {
            EXPECT_EQ(sent, static_cast<ssize_t>(answer.size()));
        }
        close(c);
    }
    // Counts the requests that start with prefix. So count("at+cpin=") counts PIN entries whatever
    // the PIN, and count("at+cpin?") counts state queries.
    int count(const std::string &prefix) const
    {
        return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                              [&](const std::string &r) { return r.rfind(prefix, 0) == 0; }));
    }
};

// Builds an answer with its echo and OK. For example, ok("at+cimi", "X") gives
// "at+cimi\r\r\nX\r\n\r\nOK\r\n". Answers written out by hand elsewhere leave parts of this frame
// out to exercise the parser.
std::string ok(const std::string &echo, const std::string &line)
{
    return echo + "\r\r\n" + line + "\r\n\r\nOK\r\n";
}

// loop_test supplies the driven loop (sys_tick, drain) and the captured log. Each test gets a
// fresh directory, a fake worker on slot 0, and a modem_record whose bring-up reaches the AT
// requests at once.
class bringup_test : public loop_test {
protected:
    void SetUp() override
    {
        loop_test::SetUp();
        // mkdtemp replaces the XXXXXX in place, so afterwards tmp holds the path of the directory
        // it created.
        char tmp[] = "/tmp/bringupXXXXXX";
        ASSERT_NE(mkdtemp(tmp), nullptr);
        dir = tmp;
        // Every file the bring-up checks is redirected into the directory. The gpio tool points at
        // a path that does not exist; it only shows up as text in the recorded power-cycle
        // commands, which record_run never runs.
        paths().lock_dir = dir;
        paths().run_marker = dir + "/tessaro.run";
        paths().dev_dir = dir;
        paths().gpio = "/nonexistent/gpio";
        // The run marker and the slot-0 control device exist from the start. The lock test removes
        // either one to show that the bring-up waits for it.
        touch("tessaro.run");
        touch("tsctrl0");
        // The client fills %d with the slot, so slot 0 reaches the gpio_at0.sock bound below.
        at_client_set_socket_format((dir + "/gpio_at%d.sock").c_str());
        modem_bringup_set_runner(record_run);
        // The runner and the bring-up's counters are process-wide. Resetting them means each test
        // starts with nothing recorded and no retries counted.
        modem_bringup_reset_counters();
        commands_run.clear();
        dial_result = 0;
        power_result = 0;
        // Nonblocking, so a callback that finds no waiting connection returns at once instead of
        // stalling the loop.
        worker.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/gpio_at0.sock", dir.c_str());
        ASSERT_EQ(bind(worker.listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(listen(worker.listener, 8), 0);
        // From here on the loop calls accept_one whenever a client connects. settle() is what
        // gives the loop the chance to do so.
        ASSERT_EQ(sys_add_fd(worker.listener, fake_worker::accept_one, &worker), 0);
        m.name = "modem1";
        m.ppp_start = true;
        m.slot = 0;
        m.gpio = 7;
        // cmd_on and timeout appear in the power-cycle command. With cmd_on 1 and timeout 2, it
        // starts " \t/nonexistent/gpio 7 0; \tsleep 2; \t/nonexistent/gpio 7 1;".
        m.cmd_on = 1;
        m.timeout = 2;
        // With restart set, failed dials power-cycle the modem. With it cleared, the same failure
        // runs only a pause.
        m.restart = true;
        // These default answers carry a bring-up through PIN, IMSI, make and registration: the SIM
        // is ready, an IMSI is read, the make is Sierra (make 1), and the modem is registered on
        // its home network.
        worker.answers["at+cpin?"] = {ok("at+cpin?", "+CPIN: READY")};
        worker.answers["at+cimi"] = {ok("at+cimi", "228011234567890")};
        worker.answers["at+cgmi"] = {ok("at+cgmi", "Sierra Wireless, Incorporated")};
        worker.answers["at+creg?"] = {ok("at+creg?", "+CREG: 0,1")};
    }
    void TearDown() override
    {
        // The AT client is cancelled before the listener goes, so no exchange is left on a closed
        // socket. Then the global paths, runner and socket format are restored, so the next test
        // starts from the defaults.
        at_client_cancel(&m);
        sys_remove_fd(worker.listener);
        close(worker.listener);
        modem_bringup_set_runner(nullptr);
        modem_bringup_paths() = modem_paths();
        at_client_set_socket_format(nullptr);
        // Removes the temporary directory and everything the test made in it.
        std::system(("rm -rf " + dir).c_str());
        loop_test::TearDown();
    }
    // The bring-up's settings are a global returned by reference. Writing through this reference
    // is how SetUp redirects them.
    static modem_paths &paths() { return modem_bringup_paths(); }
    void touch(const std::string &name, const std::string &text = "")
    {
        // Creates or truncates the file and writes text into it. An empty text makes an empty
        // file, which is enough for markers, devices and locks.
        std::ofstream(dir + "/" + name) << text;
    }
    // The bring-up as its timer runs it, then the loop until it waits.
    void start()
    {
        // Calls the bring-up as its timer would. The steps that wait on AT answers only move while
        // the loop runs.
        gpio_modem_bringup(&m);
        settle();
    }
    // Lets the loop serve the fake worker and the client until nothing moves.
    static void settle()
    {
        // Runs a fixed 50 rounds of drain rather than waiting for quiet. That is enough here for
        // the chain of one connection per AT command to finish. Drain does not advance the clock,
        // so no timer fires inside settle.
        for (int i = 0; i < 50; ++i)
            drain();
    }
    // Each round is one sys_tick followed by settle. A retry fires on the tick after its delay:
    // for a 120-tick wait, ticks(120) shows no retry yet and one more tick brings it.
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i) {
            sys_tick();
            settle();
        }
    }
    // Counts log lines equal to text in full, newline included. This lets tests count repeats of a
    // retry's log line, where logged() only tells that the line appeared at all.
    static int count_log(const std::string &text)
    {
        return static_cast<int>(std::count_if(captured_log().begin(), captured_log().end(),
                                              [&](const log_line &l) { return l.text == text; }));
    }

    std::string dir;
    fake_worker worker;
    // The modem under test. SetUp fills in what the bring-up reads, and each test changes only
    // what its own case needs.
    modem_record m;
};

// The first IMSI table entry matches, so its unit 1 becomes ppp_unit; the catch-all "-" entry is
// never reached. With make 1 and band 0 the modem gets at+cops=0,0 and at!selrat=00. The
// registration check is not sent yet, because it waits for a tick.
TEST_F(bringup_test, ready_sim_with_known_imsi_goes_to_its_unit_and_detects_the_make)
{
    m.imsi = {{"228011234567890", 1}, {"-", -1}};
    start();
    EXPECT_EQ(worker.requests, (std::vector<std::string>{"at+cpin?\r", "at+cimi\r", "at+cgmi\r", "at+cops=0,0\r",
                                                         "at!selrat=00\r"}));
    EXPECT_TRUE(logged(LOG_DEBUG, "IMSI check done, going to slot 1\n"));
    EXPECT_EQ(m.ppp_unit, 1);
    EXPECT_EQ(m.make, 1);
    EXPECT_TRUE(logged(LOG_DEBUG, "modemtype: Sierra Wireless, Incorporated"));
}

// The catch-all "-" maps to -1, so any IMSI not listed before it is refused. The make is never
// asked, and the bring-up tries again 30 s later: 120 quiet ticks here, with the retry on the
// 121st.
TEST_F(bringup_test, other_sim_is_refused_by_the_catch_all_and_retried_every30s)
{
    m.imsi = {{"228011234567890", 1}, {"-", -1}};
    worker.answers["at+cimi"] = {ok("at+cimi", "262019876543210")};
    start();
    EXPECT_TRUE(logged(LOG_WARNING, "IMSI mismatch, not starting ppp"));
    EXPECT_EQ(worker.count("at+cgmi"), 0);
    ticks(120);
    EXPECT_EQ(worker.count("at+cpin?"), 1);
    ticks(1);
    EXPECT_EQ(worker.count("at+cpin?"), 2);
    // The sixth refusal in a row power-cycles.
    ticks(121 * 4);
    // After the first two tries, 121*4 ticks bring tries three to six. The power cycle then comes
    // with the timer that would have made a seventh try, so the log holds six refusals and one
    // command.
    EXPECT_TRUE(commands_run.empty());
    ticks(121);
    EXPECT_EQ(commands_run.size(), 1u);
    EXPECT_EQ(count_log("IMSI mismatch, not starting ppp"), 6);
}

// With no match, an IMSI of 16 digits, or two failed reads, the bring-up does not refuse. ppp_unit
// falls back to slot 0 and the make is still asked. An unusable first read is read once more; a
// usable one is not repeated.
TEST_F(bringup_test, imsi_table_without_match_or_unreadable_imsi_keeps_the_slot)
{
    struct scenario {
        const char *what;
        std::vector<std::string> cimi;
        int reads;
    };
    const scenario cases[] = {
        {"no entry matches", {ok("at+cimi", "262019876543210")}, 1},
        {"IMSI too long", {ok("at+cimi", "2280112345678901"), ok("at+cimi", "2280112345678901")}, 2},
        {"second read answers", {"at+cimi\r\r\nERROR\r\n", ok("at+cimi", "262019876543210")}, 2},
        {"no OK", {"at+cimi\r\r\n228011234567890\r\n", "garbage"}, 2},
    };
    for (const scenario &s : cases) {
        SCOPED_TRACE(s.what);
        worker.requests.clear();
        worker.answers["at+cimi"] = s.cimi;
        m.imsi = {{"228011234567890", 1}};
        // make starts at 0 so at+cgmi is asked in every case, and ppp_unit at 9 so the check
        // proves the slot was written.
        m.make = 0;
        m.ppp_unit = 9;
        start();
        EXPECT_EQ(worker.count("at+cimi"), s.reads);
        EXPECT_EQ(m.ppp_unit, 0);
        EXPECT_EQ(worker.count("at+cgmi"), 1);
    }
}

// The manufacturer answer is mapped to a make: Sierra is 1, u-blox is 2, huawei and Huawei
// Technologies are 3, and an unknown answer or no answer is -1. The case with a "Manufacturer"
// line first shows that lines naming no known make are skipped.
TEST_F(bringup_test, make_is_detected_from_the_first_known_line)
{
    struct scenario {
        std::string answer;
        int make;
    };
    const scenario cases[] = {
        {ok("at+cgmi", "Sierra Wireless, Incorporated"), 1},
        {ok("at+cgmi", "u-blox"), 2},
        {ok("at+cgmi", "huawei"), 3},
        {"at+cgmi\r\r\nManufacturer\r\nHuawei Technologies\r\n\r\nOK\r\n", 3},
        {ok("at+cgmi", "Quectel"), -1},
        {"", -1},
    };
    for (const scenario &s : cases) {
        SCOPED_TRACE(s.answer);
        worker.answers["at+cgmi"] = {s.answer};
        m.make = 0;
        start();
        EXPECT_EQ(m.make, s.make);
    }
    // Known once: not asked again.
    worker.requests.clear();
    start();
    EXPECT_EQ(worker.count("at+cgmi"), 0);
}

// A three-digit PIN is refused without any at+cpin=. Each refusal waits 10 s, which here is 40
// quiet ticks and the retry on the 41st, and every retry reads the SIM state again.
TEST_F(bringup_test, short_pin_is_never_sent_retried_every10s_and_power_cycles_at_the_sixth)
{
    worker.answers["at+cpin?"] = {ok("at+cpin?", "+CPIN: SIM PIN")};
    m.sim_pin = "123";
    m.has_sim_pin = true;
    start();
    EXPECT_TRUE(logged(LOG_ERR, "SIM PIN too short (3 chars)\n"));
    for (int attempt = 2; attempt <= 6; ++attempt) {
        ticks(40);
        EXPECT_EQ(worker.count("at+cpin?"), attempt - 1);
        ticks(1);
        EXPECT_EQ(worker.count("at+cpin?"), attempt);
    }
    EXPECT_TRUE(commands_run.empty());
    // The timer after the sixth refusal power-cycles instead of trying a seventh time, so the log
    // holds exactly six refusals.
    ticks(41);
    ASSERT_EQ(commands_run.size(), 1u);
    EXPECT_EQ(worker.count("at+cpin="), 0);
    EXPECT_EQ(count_log("SIM PIN too short (3 chars)\n"), 6);
}

// Each bad PIN has its own error line: no PIN given, a non-digit named by its character (a
// carriage return included), nine digits, or an empty PIN that was given. None of them ever
// reaches the modem.
TEST_F(bringup_test, invalid_pins_are_refused_before_the_modem_sees_them)
{
    struct scenario {
        bool given;
        const char *pin;
        const char *log;
    };
    const scenario cases[] = {
        {false, "", "No SIM PIN given, but needed\n"},
        {true, "12a4", "SIM PIN contains invalid chars ('a')\n"},
        {true, "12\r4", "SIM PIN contains invalid chars ('\r')\n"},
        {true, "123456789", "SIM PIN too long (9 chars)\n"},
        {true, "", "SIM PIN too short (0 chars)\n"},
    };
    worker.answers["at+cpin?"] = {ok("at+cpin?", "+CPIN: SIM PIN")};
    for (const scenario &s : cases) {
        SCOPED_TRACE(s.log);
        m.has_sim_pin = s.given;
        m.sim_pin = s.pin;
        start();
        EXPECT_TRUE(logged(LOG_ERR, s.log));
    }
    EXPECT_EQ(worker.count("at+cpin="), 0);
}

// A PIN that the modem answers with +CME ERROR is entered once. The state is read again a second
// later, which is 4 quiet ticks and then the fifth. When it still asks for the PIN, the bring-up
// stops for good, with no retry and no power cycle.
TEST_F(bringup_test, wrong_pin_is_entered_once_and_never_again_until_the_next_start)
{
    worker.answers["at+cpin?"] = {ok("at+cpin?", "+CPIN: SIM PIN")};
    worker.answers["at+cpin=1234"] = {"at+cpin=1234\r\r\n+CME ERROR: 16\r\n"};
    m.sim_pin = "1234";
    m.has_sim_pin = true;
    start();
    EXPECT_EQ(worker.count("at+cpin="), 1);
    EXPECT_EQ(worker.count("at+cpin?"), 1);
    ticks(4);
    EXPECT_EQ(worker.count("at+cpin?"), 1);
    ticks(1);
    EXPECT_EQ(worker.count("at+cpin?"), 2) << "the state is asked again a second later";
    EXPECT_TRUE(logged(LOG_INFO, "Setting pin failed (wrong PIN?): at+cpin=1234???+CME ERROR: 16??\n"));
    ticks(2000);
    EXPECT_EQ(worker.requests.size(), 3u) << "nothing more after a refused PIN";
    EXPECT_TRUE(commands_run.empty());
    // A restart (re-read) tries once more.
    start();
    ticks(5);
    EXPECT_EQ(worker.count("at+cpin="), 2);
}

// A bring-up that finds another one under way only logs that fact. Neither the back-to-back
// start-up pair nor a third call during the second after the entry sends the PIN a second time.
TEST_F(bringup_test, second_bring_up_while_the_modem_is_asked_does_not_enter_the_pin_again)
{
    worker.answers["at+cpin?"] = {ok("at+cpin?", "+CPIN: SIM PIN")};
    worker.answers["at+cpin=1234"] = {"at+cpin=1234\r\r\n+CME ERROR: 16\r\n"};
    m.sim_pin = "1234";
    m.has_sim_pin = true;
    // Start-up: the configuration read and the end of the power-on command both start it.
    gpio_modem_bringup(&m);
    gpio_modem_bringup(&m);
    EXPECT_TRUE(logged(LOG_DEBUG, "Modem bring-up already under way\n"));
    settle();
    EXPECT_EQ(worker.count("at+cpin?"), 1);
    // A re-read during the second the SIM is given after the entry.
    gpio_modem_bringup(&m);
    settle();
    ticks(5);
    EXPECT_EQ(worker.count("at+cpin="), 1);
    EXPECT_EQ(count_log("Entering SIM PIN..."), 1);
    ticks(200);
    EXPECT_EQ(worker.count("at+cpin="), 1);
}

// An OK to the entry leads straight on to the IMSI. An entry answered without OK is followed by a
// state read a second later, and a READY there continues just as an accepted entry does.
TEST_F(bringup_test, pin_accepted_or_accepted_late_continues_with_the_imsi)
{
    m.sim_pin = "1234";
    m.has_sim_pin = true;
    worker.answers["at+cpin?"] = {ok("at+cpin?", "+CPIN: SIM PIN")};
    worker.answers["at+cpin=1234"] = {"at+cpin=1234\r\r\nOK\r\n"};
    start();
    EXPECT_EQ(worker.requests, (std::vector<std::string>{"at+cpin?\r", "at+cpin=1234\r", "at+cimi\r", "at+cgmi\r",
                                                         "at+cops=0,0\r", "at!selrat=00\r"}));
    // No OK to the entry, but the SIM is ready a second later.
    worker.requests.clear();
    m.make = 0;
    // The first state read asks for the PIN and the second, after the entry, reports READY. The
    // queue keeps READY for any later read.
    worker.answers["at+cpin?"] = {ok("at+cpin?", "+CPIN: SIM PIN"), ok("at+cpin?", "+CPIN: READY")};
    worker.answers["at+cpin=1234"] = {"at+cpin=1234\r\r\n"};
    start();
    ticks(6);
    // The six ticks include the registration check that follows the chain on its next tick.
    EXPECT_EQ(worker.requests,
              (std::vector<std::string>{"at+cpin?\r", "at+cpin=1234\r", "at+cpin?\r", "at+cimi\r", "at+cgmi\r",
                                        "at+cops=0,0\r", "at!selrat=00\r", "at+creg?\r"}));
}

// A lock other than the PIN, here the PUK, is logged and read again every 10 s without limit. 12
// waits of 41 ticks give 13 reads, with no power cycle and no PIN ever tried.
TEST_F(bringup_test, puk_and_other_locks_are_retried_every10s_and_never_power_cycle)
{
    worker.answers["at+cpin?"] = {ok("at+cpin?", "+CPIN: SIM PUK")};
    start();
    ticks(41 * 12);
    EXPECT_EQ(worker.count("at+cpin?"), 13);
    EXPECT_EQ(count_log("SIM card asks for SIM PUK!!\n"), 13);
    EXPECT_TRUE(commands_run.empty());
    EXPECT_EQ(worker.count("at+cpin="), 0);
}

// Four unreadable states: an unknown word (logged, with its control character shown as '?'), a
// line without the colon, ERROR, and no answer. Each is retried every 3 s, 13 ticks per try here.
// The timer after the sixth failure power-cycles, and the IMSI is never read.
TEST_F(bringup_test, unreadable_pin_state_retries_every3s_and_power_cycles_at_the_sixth)
{
    struct scenario {
        std::string answer;
        const char *unknown; // logged as unknown, or null
    };
    const scenario cases[] = {
        {ok("at+cpin?", "+CPIN: BLOCKED\x1b"), "Unknown answer BLOCKED?\n"},
        {ok("at+cpin?", "+CPIN READY"), nullptr},
        {"at+cpin?\r\r\nERROR\r\n", nullptr},
        {"", nullptr},
    };
    for (const scenario &s : cases) {
        SCOPED_TRACE(s.answer);
        // Counters, commands, requests and log are reset for every case. Otherwise the failure
        // count and the log checks would carry over from the case before.
        modem_bringup_reset_counters();
        commands_run.clear();
        worker.requests.clear();
        captured_log().clear();
        worker.answers["at+cpin?"] = {s.answer};
        start();
        if (s.unknown) {
            EXPECT_TRUE(logged(LOG_ERR, s.unknown));
        }
        EXPECT_TRUE(logged(LOG_INFO, "Checking for SIM PIN failed.\n"));
        ticks(13 * 5);
        EXPECT_EQ(worker.count("at+cpin?"), 6);
        EXPECT_TRUE(commands_run.empty());
        ticks(13);
        EXPECT_EQ(commands_run.size(), 1u);
        EXPECT_EQ(worker.count("at+cimi"), 0);
    }
}

// With wait_for_sim set, the bring-up polls at+cpms? before reading the IMSI. The first poll
// fails; the second, 2 s later (8 quiet ticks and the ninth), lists the storage and the IMSI read
// follows.
TEST_F(bringup_test, wait_for_sim_asks_the_message_storage)
{
    m.wait_for_sim = true;
    worker.answers["at+cpms?"] = {"at+cpms?\r\r\n+CME ERROR: 14\r\n\r\nERROR\r\n",
                                  ok("at+cpms?", "+CPMS: \"SM\",0,20,\"SM\",0,20")};
    start();
    EXPECT_TRUE(logged(LOG_INFO, "Waiting for SIM card\n"));
    EXPECT_EQ(worker.count("at+cimi"), 0);
    ticks(9);
    EXPECT_EQ(worker.count("at+cpms?"), 2);
    EXPECT_EQ(worker.count("at+cimi"), 1);
}

// Each obstacle stops the bring-up before any AT request, logs, counts one retry and comes back
// after its own wait. The waits are 60 ticks for either lock, 40 for a missing run marker and 20
// for a missing control device. Once the obstacle is gone, the next try reaches at+cpin?.
TEST_F(bringup_test, locks_marker_and_device_make_the_bring_up_wait)
{
    struct scenario {
        const char *what;
        const char *file;   // created for the case
        const char *remove; // removed for the case
        bool ppp;
        const char *log;
        int wait; // ticks until the next try
    };
    const scenario cases[] = {
        {"master lock", "modem", nullptr, true, "Found master lock file %DIR%/modem, not starting ppp\n", 60},
        {"master lock, WAN", "modem", nullptr, false, "Found master lock file %DIR%/modem, not starting wan\n", 60},
        {"system not up", nullptr, "tessaro.run", true, "System not yet up, waiting 10s\n", 40},
        {"modem lock", "modem0", nullptr, true, "Found lock file %DIR%/modem0, not starting ppp\n", 60},
        {"no control device", nullptr, "tsctrl0", true, "Modem not yet ready\n", 20},
    };
    for (const scenario &s : cases) {
        SCOPED_TRACE(s.what);
        modem_bringup_reset_counters();
        worker.requests.clear();
        captured_log().clear();
        m.ppp_start = s.ppp;
        m.wan_start = !s.ppp;
        if (s.file)
            touch(s.file);
        if (s.remove)
            unlink((dir + "/" + s.remove).c_str());
        start();
        std::string log = s.log;
        // The lock path in the log contains the test directory, which is only known at run time.
        if (log.find("%DIR%") != std::string::npos)
            log.replace(log.find("%DIR%"), 5, dir);
        EXPECT_TRUE(logged(LOG_INFO, log)) << log;
        EXPECT_EQ(modem_bringup_retries(), 1);
        ticks(s.wait);
        EXPECT_EQ(count_log(log), 1);
        ticks(1);
        EXPECT_EQ(count_log(log), 2);
        EXPECT_TRUE(worker.requests.empty());
        if (s.file)
            unlink((dir + "/" + s.file).c_str());
        if (s.remove)
            touch(s.remove);
        // The retry already scheduled after the second try runs with the files now in order, one
        // tick after its wait.
        ticks(s.wait + 1);
        EXPECT_EQ(worker.count("at+cpin?"), 1) << "goes on once the file is as it should be";
    }
}

// Disabled PPP, or a pppd already running, stops the bring-up without scheduling a retry. 200
// ticks after both conditions are gone, nothing has been asked.
TEST_F(bringup_test, disabled_or_running_modem_stops_without_timer)
{
    m.ppp_start = false;
    start();
    EXPECT_TRUE(logged(LOG_INFO, "3G/4G connection disabled in config file\n"));
    m.ppp_start = true;
    m.owner.running = true;
    start();
    EXPECT_TRUE(logged(LOG_WARNING, "pppd already running\n"));
    m.owner.running = false;
    ticks(200);
    EXPECT_TRUE(worker.requests.empty());
}

// With cmd_on 0 the modem is switched by writing 1 and then 0, and timeout sets the first sleep.
// The command then waits up to ten rounds for the slot's tsmodem device before the back-off pause.
// Its end is handed to gpio_modem_bringup_exit.
TEST_F(bringup_test, power_cycle_commands_follow_the_back_off_table)
{
    m.gpio = 12;
    m.cmd_on = 0;
    m.timeout = 4;
    m.slot = 0;
    gpio_modem_power_cycle(0, &m.owner, 0);
    ASSERT_EQ(commands_run.size(), 1u);
    EXPECT_EQ(commands_run[0], " \t/nonexistent/gpio 12 1; \tsleep 4; \t/nonexistent/gpio 12 0; \tfor i in `seq 1 10`; "
                               "do \t\tif [ -r " + dir + "/tsmodem0 ]; then \t\t\tbreak; \t\tfi; \t\tsleep 1; \tdone; \tsleep 2");
    EXPECT_EQ(m.owner.exit_callback, gpio_modem_bringup_exit);
    // The SMS worker is kept off the modem, by the daemon's own pid.
    std::ifstream lock(dir + "/sms0");
    std::string pid;
    lock >> pid;
    // The lock file holds the daemon's own pid as text.
    EXPECT_EQ(pid, std::to_string(getpid()));
    // The next bring-up takes its own lock away again.
    start();
    EXPECT_NE(access((dir + "/sms0").c_str(), F_OK), 0);

    // Failed dials (pppd status 8 or 10) lengthen the pause; anything else starts over.
    const int statuses[] = {8, 8, 10, 8, 8, 8, 8, 0, 10};
    const int pauses[] = {2, 5, 10, 30, 60, 120, 2, 2, 2};
    commands_run.clear();
    for (int status : statuses)
        gpio_modem_power_cycle(status, &m.owner, 0);
    ASSERT_EQ(commands_run.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        const std::string &c = commands_run[i];
        EXPECT_EQ(c.substr(c.rfind("sleep ")), "sleep " + std::to_string(pauses[i])) << i;
    }
    // Without restart only a pause; a failed connect script with hold_nocarrier: 3 s.
    commands_run.clear();
    m.hold_nocarrier = true;
    // With hold_nocarrier, status 8 runs only "sleep 3", while status 10 still power-cycles in
    // full.
    gpio_modem_power_cycle(8, &m.owner, 0);
    gpio_modem_power_cycle(10, &m.owner, 0);
    m.restart = false;
    gpio_modem_power_cycle(8, &m.owner, 0);
    ASSERT_EQ(commands_run.size(), 3u);
    EXPECT_EQ(commands_run[0], "sleep 3");
    EXPECT_NE(commands_run[1].find("/nonexistent/gpio 12 1;"), std::string::npos);
    EXPECT_EQ(commands_run[2], "sleep 4");
}

// Pid 1 belongs to a live process that is not the daemon, so its lock stays. A pid above any the
// kernel assigns counts as gone, and its lock is removed.
TEST_F(bringup_test, sms_lock_of_a_live_process_is_kept)
{
    touch("sms0", "1"); // init: alive and not us
    start();
    EXPECT_EQ(access((dir + "/sms0").c_str(), F_OK), 0);
    touch("sms0", "999999999");
    start();
    EXPECT_NE(access((dir + "/sms0").c_str(), F_OK), 0);
}

// The power cycle keeps the SMS worker off the modem with the daemon's pid; whatever the
// mode, the bring-up after it gives the modem back, or text messages are never read again.
TEST_F(bringup_test, bring_up_after_the_power_cycle_gives_the_modem_back_to_the_sms_worker_in_both_modes)
{
    struct scenario {
        const char *what;
        bool ppp;
        const char *holder; // null: the power cycle's own lock
        bool kept;
    };
    const scenario cases[] = {
        {"PPP mode, own lock", true, nullptr, false},
        {"WAN mode, own lock", false, nullptr, false},
        {"WAN mode, holder gone", false, "999999999", false},
        {"WAN mode, live holder", false, "1", true},
    };
    for (const scenario &s : cases) {
        SCOPED_TRACE(s.what);
        m.ppp_start = s.ppp;
        m.wan_start = !s.ppp;
        unlink((dir + "/sms0").c_str());
        if (s.holder) {
            touch("sms0", s.holder);
        } else {
            gpio_modem_power_cycle(0, &m.owner, 0);
            ASSERT_EQ(access((dir + "/sms0").c_str(), F_OK), 0);
        }
        // record_run never ends the power cycle, so its pending exit step is cleared before the
        // bring-up, as after a finished command.
        m.owner.exit_callback = nullptr;
        start();
        // Only a lock held by a live process other than the daemon survives the bring-up, in
        // either mode.
        EXPECT_EQ(access((dir + "/sms0").c_str(), F_OK) == 0, s.kept);
        EXPECT_GT(worker.count("at+cpin?"), 0) << "the bring-up went on";
        worker.requests.clear();
    }
}

// The chain as far as the dial: roaming, band, registration, then pppd on the slot's peer
// (or the modem's chat script in WAN mode).
std::vector<std::string> dials()
{
    std::vector<std::string> out;
    // Keeps the order of commands_run, so comparisons see the dials in the order they were run.
    for (const std::string &c : commands_run)
        if (is_dial(c))
            out.push_back(c);
    return out;
}

// The registration is checked on the tick after the chain, and the dial comes on the tick after
// that. pppd calls the peer named by the slot, with the unit from the IMSI table, and its end is
// handed to gpio_modem_power_cycle.
TEST_F(bringup_test, registered_modem_dials_its_peer_with_the_unit_of_its_sim)
{
    m.imsi = {{"228011234567890", 1}, {"-", -1}};
    start();
    EXPECT_TRUE(commands_run.empty()) << "the registration is checked at the next tick";
    ticks(1);
    EXPECT_EQ(worker.count("at+creg?"), 1);
    EXPECT_TRUE(logged(LOG_INFO, "Checking registration status (1/10): Registered, home network\n"));
    EXPECT_TRUE(commands_run.empty()) << "and the dial at the tick after";
    ticks(1);
    EXPECT_EQ(commands_run, (std::vector<std::string>{"pppd call tessaro.ppp0 unit 1"}));
    EXPECT_TRUE(logged(LOG_DEBUG, "Calling pppd call tessaro.ppp0 unit 1\n"));
    EXPECT_EQ(m.owner.exit_callback, gpio_modem_power_cycle);
    // Another slot names its own peer; without a table entry the unit is the slot.
    commands_run.clear();
    m.imsi.clear();
    m.slot = 3;
    touch("tsctrl3");
    at_client_set_socket_format((dir + "/gpio_at0.sock%d").c_str()); // slot 3 -> the fake worker
    // The listener stays bound across the rename. The worker therefore answers at the new path,
    // which the slot-3 format now names.
    rename((dir + "/gpio_at0.sock").c_str(), (dir + "/gpio_at0.sock3").c_str());
    start();
    ticks(2);
    EXPECT_EQ(dials(), (std::vector<std::string>{"pppd call tessaro.ppp3 unit 3"}));
}

// WAN mode: no PPP link. The modem's chat script runs on its control device (through the
// shell for the redirections) under the master lock, and its end starts the carrier watch.
TEST_F(bringup_test, wan_mode_dials_the_chat_script_of_the_modem_under_the_master_lock)
{
    struct scenario {
        const char *name;
        bool verbose;
        const char *options;
    };
    // The chat command follows m.name, and chat_verbose adds -v. The non-verbose command keeps a
    // double space where the option would go.
    const scenario cases[] = {
        {"modem1", false, " "},
        {"modem1", true, "-v "},
        {"modem2", false, " "},
    };
    m.ppp_start = false;
    m.wan_start = true;
    for (const scenario &s : cases) {
        SCOPED_TRACE(testing::Message() << s.name << " verbose " << s.verbose);
        commands_run.clear();
        // Each case removes the master lock left by the case before, since nothing ends chat here
        // to remove it.
        unlink((dir + "/modem").c_str());
        m.name = s.name;
        m.chat_verbose = s.verbose;
        m.owner.exit_callback = nullptr;
        start();
        ticks(2);
        const std::string chat = std::string("chat ") + s.options + "-f /etc/ppp/peers/" + s.name + "_chat <" + dir +
                                 "/tsctrl0 >" + dir + "/tsctrl0";
        EXPECT_EQ(commands_run, std::vector<std::string>{chat});
        EXPECT_TRUE(logged(LOG_DEBUG, "Calling " + chat + "\n"));
        EXPECT_EQ(m.owner.exit_callback, gpio_wan_watch_start_exit);
        // The master lock holds the daemon's pid and is created with mode 0644.
        std::ifstream lock(dir + "/modem");
        std::string holder;
        lock >> holder;
        EXPECT_EQ(holder, std::to_string(getpid()));
        struct stat st;
        ASSERT_EQ(stat((dir + "/modem").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    // While chat runs, a bring-up finds the master lock and waits.
    start();
    EXPECT_TRUE(logged(LOG_INFO, "Found master lock file " + dir + "/modem, not starting wan\n"));
}

// Names with shell characters are refused before anything runs. A master lock made between the
// registration tick and the dial tick stops the dial and is left to its holder. A runner result of
// -10 or -11 leaves no lock behind: -10 power-cycles 10 s later, and -11 keeps the running child's
// exit step.
TEST_F(bringup_test, wan_dial_that_cannot_run_leaves_no_master_lock_behind)
{
    struct scenario {
        const char *what;
        std::string name;
        const char *taken_meanwhile; // master lock made by another program after the check
        int result;                  // of the runner
        bool dialed;
        const char *lock_after; // null: none
        child_exit_callback next;
        int power_cycle_after; // ticks, 0: none
        int retry_after;       // ticks, 0: none
    };
    const scenario cases[] = {
        {"name that is not a modem's", "modem1;touch x", nullptr, 0, false, nullptr, nullptr, 0, 0},
        {"name with a redirection", "modem1 >/x", nullptr, 0, false, nullptr, nullptr, 0, 0},
        {"master lock taken meanwhile", "modem1", "1", 0, false, "1", nullptr, 0, 60},
        {"chat cannot fork", "modem1", nullptr, -10, true, nullptr, nullptr, 40, 0},
        {"a child still runs", "modem1", nullptr, -11, true, nullptr, gpio_modem_bringup_exit, 0, 0},
    };
    m.ppp_start = false;
    m.wan_start = true;
    for (const scenario &s : cases) {
        SCOPED_TRACE(s.what);
        commands_run.clear();
        worker.requests.clear();
        unlink((dir + "/modem").c_str());
        modem_bringup_reset_counters();
        m.name = s.name;
        dial_result = s.result;
        m.owner.exit_callback = s.next;
        start();
        ticks(1);
        // The lock appears between the registration tick and the dial tick, after the bring-up's
        // own lock check passed.
        if (s.taken_meanwhile)
            touch("modem", s.taken_meanwhile);
        ticks(1);
        EXPECT_EQ(dials().size(), s.dialed ? 1u : 0u);
        std::ifstream lock(dir + "/modem");
        // An ifstream that opens is true, so this checks only whether a lock file exists.
        EXPECT_EQ(static_cast<bool>(lock), s.lock_after != nullptr);
        if (s.lock_after) {
            std::string holder;
            lock >> holder;
            EXPECT_EQ(holder, s.lock_after) << "another holder's lock is left as it is";
        }
        EXPECT_EQ(m.owner.exit_callback, s.next);
        commands_run.clear();
        if (s.power_cycle_after) {
            ticks(s.power_cycle_after);
            EXPECT_TRUE(commands_run.empty());
            ticks(1);
            ASSERT_EQ(commands_run.size(), 1u);
            // With cmd_on 1, the power cycle switches the modem off by writing 0 first.
            EXPECT_EQ(commands_run[0].rfind(" \t/nonexistent/gpio 7 0;", 0), 0u);
        }
        if (s.retry_after) {
            ticks(s.retry_after);
            EXPECT_FALSE(logged(LOG_INFO, "Found master lock file " + dir + "/modem, not starting wan\n"));
            ticks(1);
            EXPECT_TRUE(logged(LOG_INFO, "Found master lock file " + dir + "/modem, not starting wan\n"));
        }
        // Cases with no follow-up must leave the modem alone: no command for 200 ticks, and only
        // the one state read of this bring-up.
        if (!s.power_cycle_after && !s.retry_after) {
            ticks(200);
            EXPECT_TRUE(commands_run.empty());
            EXPECT_EQ(worker.count("at+cpin?"), 1);
        }
    }
    EXPECT_TRUE(logged(LOG_ERR, "Unknown modem name modem1;touch x, not dialing\n"));
}

// Each failed dial is played by calling the owner's exit step with status 8. The power cycle that
// follows is ended by calling its exit step with 0, which starts the next bring-up and dial. The
// pauses run through the table, and the seventh starts over.
TEST_F(bringup_test, seven_failed_dials_pause_by_the_back_off_table_then_start_over)
{
    start();
    ticks(2);
    std::vector<int> pauses;
    for (int exit = 0; exit < 7; ++exit) {
        ASSERT_EQ(dials().size(), static_cast<std::size_t>(exit + 1));
        ASSERT_EQ(m.owner.exit_callback, gpio_modem_power_cycle);
        m.owner.exit_callback(8, &m.owner, 0); // pppd: the connect script failed
        const std::string power = commands_run.back();
        // With timeout 2, the power cycle switches off, sleeps 2 s and switches on before its
        // pause.
        EXPECT_EQ(power.rfind(" \t/nonexistent/gpio 7 0; \tsleep 2; \t/nonexistent/gpio 7 1;", 0), 0u) << power;
        pauses.push_back(pause_of(power));
        ASSERT_EQ(m.owner.exit_callback, gpio_modem_bringup_exit);
        m.owner.exit_callback(0, &m.owner, 0); // the power-cycle command ended
        settle();
        ticks(2);
    }
    EXPECT_EQ(pauses, (std::vector<int>{2, 5, 10, 30, 60, 120, 2}));
    EXPECT_EQ(dials().size(), 8u);
    EXPECT_EQ(worker.count("at+cgmi"), 1) << "the make is read once";
}

// Sierra gets at+cops=0,0 and at!selrat with the band as two digits, and a negative band becomes
// 03. u-blox and unknown makes get at+cops=0. Huawei gets one at^syscfgex with a mode string per
// band and 1 or 0 for roaming. With roaming off, non-Huawei makes read the IMSI again and register
// on its first five digits, dropping at+cops when that read fails, lacks its echo or holds a
// non-digit.
TEST_F(bringup_test, roaming_and_radio_access_follow_the_make)
{
    struct scenario {
        const char *what;
        std::string make;
        bool no_roaming;
        int band;
        std::vector<std::string> cimi; // answers after the IMSI lookup's
        std::vector<std::string> after; // requests after the make, before the registration
    };
    const std::string imsi = ok("at+cimi", "228011234567890");
    const scenario cases[] = {
        {"Sierra", "Sierra Wireless, Incorporated", false, 0, {}, {"at+cops=0,0\r", "at!selrat=00\r"}},
        {"Sierra, negative band", "Sierra Wireless, Incorporated", false, -1, {}, {"at+cops=0,0\r", "at!selrat=03\r"}},
        {"Sierra, band 12", "Sierra Wireless, Incorporated", false, 12, {}, {"at+cops=0,0\r", "at!selrat=12\r"}},
        {"Sierra, home network only", "Sierra Wireless, Incorporated", true, 6, {imsi},
         {"at+cimi\r", "at+cops=1,2,22801\r", "at!selrat=06\r"}},
        {"home network unreadable", "Sierra Wireless, Incorporated", true, 6, {"at+cimi\r\r\nERROR\r\n"},
         {"at+cimi\r", "at!selrat=06\r"}},
        {"home network without echo", "Sierra Wireless, Incorporated", true, 6, {"\r\n228011234567890\r\n\r\nOK\r\n"},
         {"at+cimi\r", "at!selrat=06\r"}},
        {"home network not digits", "Sierra Wireless, Incorporated", true, 6, {ok("at+cimi", "2280;ATD1234567")},
         {"at+cimi\r", "at!selrat=06\r"}},
        {"u-blox", "u-blox", false, 11, {}, {"at+cops=0\r"}},
        {"u-blox, home network only", "u-blox", true, 11, {ok("at+cimi", "262019876543210")},
         {"at+cimi\r", "at+cops=1,2,26201\r"}},
        {"unknown make", "Quectel", false, 11, {}, {"at+cops=0\r"}},
        {"Huawei", "huawei", false, 11, {}, {"at^syscfgex=\"0302\",40000000,1,4,40000000,,\r"}},
        {"Huawei, no roaming", "huawei", true, 12, {}, {"at^syscfgex=\"0301\",40000000,0,4,40000000,,\r"}},
        {"Huawei, band 1", "huawei", false, 1, {}, {"at^syscfgex=\"02\",40000000,1,4,40000000,,\r"}},
        {"Huawei, band 2", "huawei", false, 2, {}, {"at^syscfgex=\"01\",40000000,1,4,40000000,,\r"}},
        {"Huawei, band 5", "huawei", false, 5, {}, {"at^syscfgex=\"0201\",40000000,1,4,40000000,,\r"}},
        {"Huawei, band 6", "huawei", false, 6, {}, {"at^syscfgex=\"03\",40000000,1,4,40000000,,\r"}},
        {"Huawei, band 3", "huawei", false, 3, {}, {"at^syscfgex=\"00\",40000000,1,4,40000000,,\r"}},
        {"Huawei, negative band", "huawei", false, -7, {}, {"at^syscfgex=\"00\",40000000,1,4,40000000,,\r"}},
    };
    for (const scenario &s : cases) {
        SCOPED_TRACE(s.what);
        worker.requests.clear();
        captured_log().clear();
        m.make = 0;
        m.home_network = 0;
        m.disable_roaming = s.no_roaming;
        m.band = s.band;
        worker.answers["at+cgmi"] = {ok("at+cgmi", s.make)};
        worker.answers["at+cimi"] = {imsi};
        for (const std::string &answer : s.cimi)
            worker.answers["at+cimi"].push_back(answer);
        start();
        ASSERT_GE(worker.requests.size(), 3u);
        // Requests from the fourth on: everything between the make and the registration check.
        EXPECT_EQ(std::vector<std::string>(worker.requests.begin() + 3, worker.requests.end()), s.after);
        ticks(2);
        EXPECT_EQ(worker.count("at+creg?"), 1);
        EXPECT_EQ(dials().size(), 1u);
        commands_run.clear();
        // The missing-home-network log is expected exactly when roaming is off and no at+cops was
        // sent.
        const bool cops = std::any_of(s.after.begin(), s.after.end(),
                                      [](const std::string &r) { return r.rfind("at+cops", 0) == 0; });
        if (s.make == "huawei") {
            EXPECT_TRUE(logged(LOG_DEBUG, s.no_roaming ? "disable roaming" : "enable roaming"));
        } else {
            EXPECT_EQ(logged(LOG_DEBUG, "no home network: disable roaming not possible"), s.no_roaming && !cops);
        }
    }
    // The home network is read once; later bring-ups use it.
    worker.requests.clear();
    m.disable_roaming = true;
    m.make = 1;
    m.band = 0;
    m.home_network = 0;
    worker.answers["at+cimi"] = {ok("at+cimi", "228011234567890")};
    start();
    start();
    // Three reads: the first start reads the IMSI and then the home network, and the second start
    // reads only the IMSI, since the home network is kept from the first.
    EXPECT_EQ(worker.count("at+cimi"), 3);
    EXPECT_EQ(worker.count("at+cops=1,2,22801"), 2);
    EXPECT_TRUE(logged(LOG_DEBUG, "disable roaming, homenet: 22801"));
}

// Stat values 0 to 9 each have their own text. The second number may follow a space and may be
// followed by further fields. A missing, negative or overflowing value, ERROR, or silence gives
// "Check failed". Stats 1, 3, 5, 6, 7 and 8 dial on the next tick; an answer without OK names its
// state but does not count.
TEST_F(bringup_test, registration_states_are_named_and_only_a_registered_modem_dials_at_once)
{
    struct scenario {
        std::string answer;
        const char *text;
        bool dials_at_once;
    };
    const auto creg = [](const std::string &line) { return ok("at+creg?", line); };
    const scenario cases[] = {
        {creg("+CREG: 0,0"), "Not registered, not searching", false},
        {creg("+CREG: 0,1"), "Registered, home network", true},
        {creg("+CREG: 0,2"), "Not registered, searching", false},
        {creg("+CREG: 0,3"), "Registration denied", true},
        {creg("+CREG: 0,4"), "Unknown error", false},
        {creg("+CREG: 0,5"), "Registered, roaming", true},
        {creg("+CREG: 0,6"), "Registered for SMS only, home network", true},
        {creg("+CREG: 0,7"), "Registered for SMS only, roaming", true},
        {creg("+CREG: 0,8"), "Emergency service only", true},
        {creg("+CREG: 0,9"), "Check failed", false},
        {creg("+CREG: 0, 5"), "Registered, roaming", true},
        {creg("+CREG: 2,1,\"1A2B\",\"0123ABCD\",7"), "Registered, home network", true},
        {creg("+CREG: 1"), "Check failed", false},
        {creg("+CREG: 0,-1"), "Check failed", false},
        {creg("+CREG: 0,4294967297"), "Check failed", false},
        {"at+creg?\r\r\n+CREG: 0,1\r\n", "Registered, home network", false}, // no OK: incomplete
        {"at+creg?\r\r\nERROR\r\n", "Check failed", false},
        {"", "Check failed", false},
    };
    for (const scenario &s : cases) {
        SCOPED_TRACE(s.answer);
        commands_run.clear();
        captured_log().clear();
        worker.answers["at+creg?"] = {s.answer};
        start();
        ticks(1);
        EXPECT_TRUE(logged(LOG_INFO, std::string("Checking registration status (1/10): ") + s.text + "\n"));
        ticks(1);
        EXPECT_EQ(dials().size(), s.dials_at_once ? 1u : 0u);
    }
}

// A modem that is not registered is asked ten times, 2 s apart (8 quiet ticks and the ninth). It
// dials on the tick after the tenth answer anyway, and no further check follows.
TEST_F(bringup_test, unregistered_modem_is_checked_ten_times2s_apart_and_then_dials_anyway)
{
    worker.answers["at+creg?"] = {ok("at+creg?", "+CREG: 0,2")};
    start();
    ticks(1);
    for (int check = 2; check <= 10; ++check) {
        ticks(8);
        EXPECT_EQ(worker.count("at+creg?"), check - 1);
        ticks(1);
        EXPECT_EQ(worker.count("at+creg?"), check);
        EXPECT_TRUE(logged(LOG_INFO, "Checking registration status (" + std::to_string(check) +
                                         "/10): Not registered, searching\n"));
    }
    EXPECT_TRUE(commands_run.empty());
    ticks(1);
    EXPECT_EQ(dials().size(), 1u);
    ticks(100);
    EXPECT_EQ(worker.count("at+creg?"), 10);
    // Registered in between: the dial comes at once.
    commands_run.clear();
    worker.requests.clear();
    // The third answer is registered, roaming. The reads come at ticks 1, 10 and 19, and the dial
    // one tick later.
    worker.answers["at+creg?"] = {ok("at+creg?", "+CREG: 0,2"), ok("at+creg?", "+CREG: 0,2"),
                                  ok("at+creg?", "+CREG: 0,5")};
    start();
    ticks(1 + 9 + 9);
    EXPECT_EQ(worker.count("at+creg?"), 3);
    ticks(1);
    EXPECT_EQ(dials().size(), 1u);
}

// A runner result of -10 means the child could not start. The dial is followed 10 s later, 41
// ticks here, by a power cycle.
TEST_F(bringup_test, child_that_cannot_fork_is_tried_again_later)
{
    dial_result = -10;
    start();
    ticks(2);
    ASSERT_EQ(dials().size(), 1u);
    ticks(40);
    EXPECT_EQ(commands_run.size(), 1u);
    ticks(1);
    ASSERT_EQ(commands_run.size(), 2u);
    EXPECT_EQ(commands_run[1].rfind(" \t/nonexistent/gpio 7 0;", 0), 0u);
    // A power-cycle command that cannot fork either is tried again 10 s later.
    power_result = -10;
    commands_run.clear();
    gpio_modem_power_cycle(0, &m.owner, 0);
    ticks(40);
    EXPECT_EQ(commands_run.size(), 1u);
    ticks(1);
    EXPECT_EQ(commands_run.size(), 2u);
    ticks(41);
    // Another -10 moves the power cycle back by a further 41 ticks each time.
    EXPECT_EQ(commands_run.size(), 3u);
    // A dial while a child of the modem still runs leaves that child's next step alone.
    power_result = 0;
    dial_result = -11;
    commands_run.clear();
    m.owner.exit_callback = gpio_modem_bringup_exit;
    start();
    ticks(2);
    EXPECT_EQ(dials().size(), 1u);
    EXPECT_EQ(m.owner.exit_callback, gpio_modem_bringup_exit);
    ticks(200);
    // In 200 ticks, nothing runs but the one dial.
    EXPECT_EQ(commands_run.size(), 1u);
}

// gpio_modem_restart schedules a power cycle for the next tick and drops any retry that was
// waiting. Here the catch-all-only table refuses every IMSI.
TEST_F(bringup_test, restart_power_cycles_at_the_next_tick_and_replaces_the_waiting_chain)
{
    // A SIM that is refused waits 30 s for its retry; a restart does not wait.
    m.imsi = {{"-", -1}};
    start();
    EXPECT_TRUE(logged(LOG_WARNING, "IMSI mismatch, not starting ppp"));
    gpio_modem_restart(&m);
    EXPECT_TRUE(commands_run.empty());
    ticks(1);
    ASSERT_EQ(commands_run.size(), 1u);
    EXPECT_EQ(m.owner.exit_callback, gpio_modem_bringup_exit);
    ticks(200);
    EXPECT_EQ(worker.count("at+cpin?"), 1) << "the retry of the replaced chain is gone";
    EXPECT_EQ(commands_run.size(), 1u);
    // The restart of a modem whose PIN was refused enters the PIN once more, and only once.
    worker.requests.clear();
    commands_run.clear();
    m.imsi.clear();
    worker.answers["at+cpin?"] = {ok("at+cpin?", "+CPIN: SIM PIN")};
    worker.answers["at+cpin=1234"] = {"at+cpin=1234\r\r\n+CME ERROR: 16\r\n"};
    m.sim_pin = "1234";
    m.has_sim_pin = true;
    start();
    ticks(10);
    EXPECT_EQ(worker.count("at+cpin="), 1);
    gpio_modem_restart(&m);
    ticks(1);
    // Ends the recorded power cycle by hand, which starts the new bring-up.
    m.owner.exit_callback(0, &m.owner, 0);
    settle();
    ticks(10);
    // The restart allows one new entry. After its refusal nothing more is sent and nothing is
    // dialled.
    EXPECT_EQ(worker.count("at+cpin="), 2);
    ticks(400);
    EXPECT_EQ(worker.count("at+cpin="), 2);
    EXPECT_TRUE(dials().empty());
}

// One loop step sends the registration check without reading its answer. The power cycle must
// cancel that exchange, so a late answer can never lead to the dial.
TEST_F(bringup_test, power_cycle_during_an_exchange_drops_its_answer)
{
    worker.answers["at+creg?"] = {ok("at+creg?", "+CREG: 0,1")};
    start();
    sys_tick();
    sys_loop_step(0); // the registration check is sent, its answer not yet read
    ASSERT_TRUE(at_client_busy(&m));
    // From now on the worker's answer may meet a connection that is already closed.
    worker.client_may_leave = true;
    gpio_modem_power_cycle(0, &m.owner, 0);
    EXPECT_FALSE(at_client_busy(&m));
    ticks(50);
    EXPECT_TRUE(dials().empty()) << "a dial of the chain before the power cycle";
    // The only command is the power cycle. Its end never comes here, so no new bring-up starts.
    EXPECT_EQ(commands_run.size(), 1u);
}

// The interface rename of WAN mode changes real interfaces: it runs in a network namespace
// of this test process's own, never on the host's.
class wan_rename_test : public bringup_test {
protected:
    void SetUp() override
    {
        bringup_test::SetUp();
        ASSERT_TRUE(private_netns()) << "no network namespace of our own: " << std::strerror(errno);
        // Records of renamed interfaces, named ifname_ followed by the original name, go into the
        // test directory.
        paths().ifname_dir = dir;
        // The only interface of a new namespace is its loopback (down): it plays the modem's.
        ASSERT_EQ(rename_if(current_name(), "wwan0"), 0) << std::strerror(errno);
    }
    // unshare moves the whole test process into the new namespace for good, so this is done once
    // and the result is cached for later tests. If plain unshare fails with EPERM, a user
    // namespace is made with it, and uid_map maps uid 0 inside onto the caller's uid.
    static bool private_netns()
    {
        static int done = -1;
        if (done < 0) {
            done = unshare(CLONE_NEWNET) == 0;
            if (!done && errno == EPERM && unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
                const std::string map = "0 " + std::to_string(getuid()) + " 1";
                std::ofstream("/proc/self/setgroups") << "deny";
                std::ofstream("/proc/self/uid_map") << map;
                done = 1;
            }
        }
        return done == 1;
    }
    // The one interface besides none: whatever the previous test left it named.
    static std::string current_name()
    {
        // Takes the first entry of if_nameindex, the namespace's only interface. An empty or
        // missing list gives an empty name.
        struct if_nameindex *list = ::if_nameindex();
        std::string name = list && list[0].if_name ? list[0].if_name : "";
        if_freenameindex(list);
        return name;
    }
    // Issues SIOCSIFNAME on a socket opened only for the call, with both names cut to fit ifreq by
    // snprintf. A rename to the current name returns 0 without the ioctl; otherwise the ioctl's
    // result is returned, with errno set on failure.
    static int rename_if(const std::string &from, const std::string &to)
    {
        if (from == to)
            return 0;
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", from.c_str());
        std::snprintf(request.ifr_newname, sizeof request.ifr_newname, "%s", to.c_str());
        const int r = ioctl(s, SIOCSIFNAME, &request);
        close(s);
        return r;
    }
    // Returns the contents of ifname_<name> in full, without trimming, or "(none)" when the file
    // cannot be opened.
    std::string recorded(const std::string &name)
    {
        std::ifstream in(dir + "/ifname_" + name);
        if (!in)
            return "(none)";
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// Renaming slot 0 to unit 1 turns wwan0 into wwan1 and writes "wwan1" to ifname_wwan0, readable by
// its owner only. A later rename starts from the name in the record, ignoring trailing white
// space, and rewrites the record without it.
TEST_F(wan_rename_test, interface_takes_the_unit_of_its_sim_and_the_name_is_recorded)
{
    EXPECT_EQ(modem_wan_rename(0, 1), 0) << std::strerror(errno);
    EXPECT_EQ(current_name(), "wwan1");
    EXPECT_EQ(recorded("wwan0"), "wwan1");
    struct stat st;
    ASSERT_EQ(stat((dir + "/ifname_wwan0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The record says where the interface is now (trailing white space ignored).
    touch("ifname_wwan0", "wwan1 \n");
    EXPECT_EQ(modem_wan_rename(0, 4), 0) << std::strerror(errno);
    EXPECT_EQ(current_name(), "wwan4");
    EXPECT_EQ(recorded("wwan0"), "wwan4");
    // To its own name again: nothing changes, and that is no failure.
    EXPECT_EQ(modem_wan_rename(0, 4), 0);
    EXPECT_EQ(current_name(), "wwan4");
}

TEST_F(wan_rename_test, failed_rename_keeps_the_record_and_the_name)
{
    struct scenario {
        const char *what;
        const char *record; // null: none
        int error;
    };
    // A record naming a missing interface fails with ENODEV. A record of 16 characters, too long
    // for an interface name, or an empty record fails with EINVAL.
    const scenario cases[] = {
        {"record names an interface that is gone", "wwan7", ENODEV},
        {"record too long for a name", "0123456789abcdef", EINVAL},
        {"record empty", "", EINVAL},
    };
    for (const scenario &s : cases) {
        SCOPED_TRACE(s.what);
        touch("ifname_wwan0", s.record);
        EXPECT_EQ(modem_wan_rename(0, 1), -1);
        EXPECT_EQ(errno, s.error);
        // The record and the interface name are both left as they were.
        EXPECT_EQ(recorded("wwan0"), s.record);
        EXPECT_EQ(current_name(), "wwan0");
    }
    unlink((dir + "/ifname_wwan0").c_str());
    // Without a record, slot 3 is looked up as wwan3, which is absent, and no record is written.
    EXPECT_EQ(modem_wan_rename(3, 1), -1) << "no record and no wwan3";
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(recorded("wwan3"), "(none)");
}

// In WAN mode, the interface takes the IMSI unit before chat runs. When the rename fails, the
// error is logged and the unit falls back to the slot, yet chat still runs. In PPP mode neither
// the interface nor its record changes, while pppd still takes the IMSI unit.
TEST_F(wan_rename_test, wan_mode_renames_to_the_unit_of_its_sim_or_keeps_the_slot_when_the_rename_fails)
{
    m.ppp_start = false;
    m.wan_start = true;
    m.imsi = {{"228011234567890", 2}};
    const std::vector<std::string> chat = {"chat  -f /etc/ppp/peers/modem1_chat <" + dir + "/tsctrl0 >" + dir +
                                           "/tsctrl0"};
    start();
    ticks(2);
    EXPECT_EQ(current_name(), "wwan2");
    EXPECT_EQ(m.ppp_unit, 2) << "the carrier watch looks for wwan2";
    EXPECT_EQ(dials(), chat);
    // The record names an interface that is gone: the unit falls back to the slot.
    commands_run.clear();
    unlink((dir + "/modem").c_str()); // the master lock the carrier watch would have removed
    // The interface is now wwan2, so a record of wwan9 points at nothing.
    touch("ifname_wwan0", "wwan9");
    start();
    ticks(2);
    EXPECT_TRUE(logged(LOG_ERR, std::string("Failed to rename wan interface: ") + std::strerror(ENODEV) + "\n"));
    EXPECT_EQ(m.ppp_unit, 0);
    EXPECT_EQ(dials(), chat);
    // PPP mode never renames.
    unlink((dir + "/modem").c_str());
    // The record matches the interface again, so any rename would show up in it.
    touch("ifname_wwan0", "wwan2");
    m.ppp_start = true;
    commands_run.clear();
    start();
    ticks(2);
    EXPECT_EQ(current_name(), "wwan2");
    EXPECT_EQ(recorded("wwan0"), "wwan2");
    EXPECT_EQ(dials(), (std::vector<std::string>{"pppd call tessaro.ppp0 unit 2"}));
}

} // namespace
