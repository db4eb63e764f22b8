// The modem bring-up on a driven clock: a fake worker answers the AT commands from a table,
// the lock files and devices live in a temporary directory, and the power-cycle commands
// are recorded instead of run.
#include "modem/at_client.h"
#include "modem/bringup.h"
#include "modem/modem.h"
#include "modem/modem_types.h"

#include "loop_driver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

namespace {

std::vector<std::string> commands_run; // power-cycle commands
int record_run(child_owner *, const char *command, int use_shell)
{
    EXPECT_EQ(use_shell, 1);
    commands_run.push_back(command);
    return 0;
}

// The worker's AT socket, answered from the loop.
struct fake_worker {
    int listener = -1;
    std::map<std::string, std::vector<std::string>> answers; // command -> answers in turn
    std::vector<std::string> requests;

    static void accept_one(int fd, void *data)
    {
        fake_worker &w = *static_cast<fake_worker *>(data);
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        char bytes[100];
        const ssize_t n = recv(c, bytes, sizeof bytes, MSG_DONTWAIT);
        std::string request(bytes, n > 0 ? static_cast<std::size_t>(n) : 0);
        w.requests.push_back(request);
        if (!request.empty() && request.back() == '\r')
            request.pop_back();
        auto it = w.answers.find(request);
        std::string answer = request + "\r\r\nERROR\r\n";
        if (it != w.answers.end() && !it->second.empty()) {
            answer = it->second.front();
            if (it->second.size() > 1)
                it->second.erase(it->second.begin());
        }
        EXPECT_EQ(send(c, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
        close(c);
    }
    int count(const std::string &prefix) const
    {
        return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                              [&](const std::string &r) { return r.rfind(prefix, 0) == 0; }));
    }
};

std::string ok(const std::string &echo, const std::string &line)
{
    return echo + "\r\r\n" + line + "\r\n\r\nOK\r\n";
}

class bringup_test : public loop_test {
protected:
    void SetUp() override
    {
        loop_test::SetUp();
        char tmp[] = "/tmp/bringupXXXXXX";
        ASSERT_NE(mkdtemp(tmp), nullptr);
        dir = tmp;
        paths().lock_dir = dir;
        paths().run_marker = dir + "/tessaro.run";
        paths().dev_dir = dir;
        paths().gpio = "/nonexistent/gpio";
        touch("tessaro.run");
        touch("tsctrl0");
        at_client_set_socket_format((dir + "/gpio_at%d.sock").c_str());
        modem_bringup_set_runner(record_run);
        modem_bringup_reset_counters();
        commands_run.clear();
        worker.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/gpio_at0.sock", dir.c_str());
        ASSERT_EQ(bind(worker.listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(listen(worker.listener, 8), 0);
        ASSERT_EQ(sys_add_fd(worker.listener, fake_worker::accept_one, &worker), 0);
        m.name = "modem1";
        m.ppp_start = true;
        m.slot = 0;
        m.gpio = 7;
        m.cmd_on = 1;
        m.timeout = 2;
        m.restart = true;
        worker.answers["at+cpin?"] = {ok("at+cpin?", "+CPIN: READY")};
        worker.answers["at+cimi"] = {ok("at+cimi", "228011234567890")};
        worker.answers["at+cgmi"] = {ok("at+cgmi", "Sierra Wireless, Incorporated")};
    }
    void TearDown() override
    {
        at_client_cancel(&m);
        sys_remove_fd(worker.listener);
        close(worker.listener);
        modem_bringup_set_runner(nullptr);
        modem_bringup_paths() = modem_paths();
        at_client_set_socket_format(nullptr);
        std::system(("rm -rf " + dir).c_str());
        loop_test::TearDown();
    }
    static modem_paths &paths() { return modem_bringup_paths(); }
    void touch(const std::string &name, const std::string &text = "")
    {
        std::ofstream(dir + "/" + name) << text;
    }
    // The bring-up as its timer runs it, then the loop until it waits.
    void start()
    {
        gpio_modem_bringup(&m);
        settle();
    }
    // Lets the loop serve the fake worker and the client until nothing moves.
    static void settle()
    {
        for (int i = 0; i < 50; ++i)
            drain();
    }
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i) {
            sys_tick();
            settle();
        }
    }
    static int count_log(const std::string &text)
    {
        return static_cast<int>(std::count_if(captured_log().begin(), captured_log().end(),
                                              [&](const log_line &l) { return l.text == text; }));
    }

    std::string dir;
    fake_worker worker;
    modem_record m;
};

TEST_F(bringup_test, ReadySimWithKnownImsiGoesToItsUnitAndDetectsTheMake)
{
    m.imsi = {{"228011234567890", 1}, {"-", -1}};
    start();
    EXPECT_EQ(worker.requests, (std::vector<std::string>{"at+cpin?\r", "at+cimi\r", "at+cgmi\r"}));
    EXPECT_TRUE(logged(LOG_DEBUG, "IMSI check done, going to slot 1\n"));
    EXPECT_EQ(m.ppp_unit, 1);
    EXPECT_EQ(m.make, 1);
    EXPECT_TRUE(logged(LOG_DEBUG, "modemtype: Sierra Wireless, Incorporated"));
}

TEST_F(bringup_test, OtherSimIsRefusedByTheCatchAllAndRetriedEvery30s)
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
    EXPECT_TRUE(commands_run.empty());
    ticks(121);
    EXPECT_EQ(commands_run.size(), 1u);
    EXPECT_EQ(count_log("IMSI mismatch, not starting ppp"), 6);
}

TEST_F(bringup_test, ImsiTableWithoutMatchOrUnreadableImsiKeepsTheSlot)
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
        m.make = 0;
        m.ppp_unit = 9;
        start();
        EXPECT_EQ(worker.count("at+cimi"), s.reads);
        EXPECT_EQ(m.ppp_unit, 0);
        EXPECT_EQ(worker.count("at+cgmi"), 1);
    }
}

TEST_F(bringup_test, MakeIsDetectedFromTheFirstKnownLine)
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

TEST_F(bringup_test, ShortPinIsNeverSentRetriedEvery10sAndPowerCyclesAtTheSixth)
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
    ticks(41);
    ASSERT_EQ(commands_run.size(), 1u);
    EXPECT_EQ(worker.count("at+cpin="), 0);
    EXPECT_EQ(count_log("SIM PIN too short (3 chars)\n"), 6);
}

TEST_F(bringup_test, InvalidPinsAreRefusedBeforeTheModemSeesThem)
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

TEST_F(bringup_test, WrongPinIsEnteredOnceAndNeverAgainUntilTheNextStart)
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

TEST_F(bringup_test, SecondBringUpWhileTheModemIsAskedDoesNotEnterThePinAgain)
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

TEST_F(bringup_test, PinAcceptedOrAcceptedLateContinuesWithTheImsi)
{
    m.sim_pin = "1234";
    m.has_sim_pin = true;
    worker.answers["at+cpin?"] = {ok("at+cpin?", "+CPIN: SIM PIN")};
    worker.answers["at+cpin=1234"] = {"at+cpin=1234\r\r\nOK\r\n"};
    start();
    EXPECT_EQ(worker.requests, (std::vector<std::string>{"at+cpin?\r", "at+cpin=1234\r", "at+cimi\r", "at+cgmi\r"}));
    // No OK to the entry, but the SIM is ready a second later.
    worker.requests.clear();
    m.make = 0;
    worker.answers["at+cpin?"] = {ok("at+cpin?", "+CPIN: SIM PIN"), ok("at+cpin?", "+CPIN: READY")};
    worker.answers["at+cpin=1234"] = {"at+cpin=1234\r\r\n"};
    start();
    ticks(5);
    EXPECT_EQ(worker.requests,
              (std::vector<std::string>{"at+cpin?\r", "at+cpin=1234\r", "at+cpin?\r", "at+cimi\r", "at+cgmi\r"}));
}

TEST_F(bringup_test, PukAndOtherLocksAreRetriedEvery10sAndNeverPowerCycle)
{
    worker.answers["at+cpin?"] = {ok("at+cpin?", "+CPIN: SIM PUK")};
    start();
    ticks(41 * 12);
    EXPECT_EQ(worker.count("at+cpin?"), 13);
    EXPECT_EQ(count_log("SIM card asks for SIM PUK!!\n"), 13);
    EXPECT_TRUE(commands_run.empty());
    EXPECT_EQ(worker.count("at+cpin="), 0);
}

TEST_F(bringup_test, UnreadablePinStateRetriesEvery3sAndPowerCyclesAtTheSixth)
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

TEST_F(bringup_test, WaitForSimAsksTheMessageStorage)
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

TEST_F(bringup_test, LocksMarkerAndDeviceMakeTheBringUpWait)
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
        ticks(s.wait + 1);
        EXPECT_EQ(worker.count("at+cpin?"), 1) << "goes on once the file is as it should be";
    }
}

TEST_F(bringup_test, DisabledOrRunningModemStopsWithoutTimer)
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

TEST_F(bringup_test, PowerCycleCommandsFollowTheBackOffTable)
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
    gpio_modem_power_cycle(8, &m.owner, 0);
    gpio_modem_power_cycle(10, &m.owner, 0);
    m.restart = false;
    gpio_modem_power_cycle(8, &m.owner, 0);
    ASSERT_EQ(commands_run.size(), 3u);
    EXPECT_EQ(commands_run[0], "sleep 3");
    EXPECT_NE(commands_run[1].find("/nonexistent/gpio 12 1;"), std::string::npos);
    EXPECT_EQ(commands_run[2], "sleep 4");
}

TEST_F(bringup_test, SmsLockOfALiveProcessIsKept)
{
    touch("sms0", "1"); // init: alive and not us
    start();
    EXPECT_EQ(access((dir + "/sms0").c_str(), F_OK), 0);
    touch("sms0", "999999999");
    start();
    EXPECT_NE(access((dir + "/sms0").c_str(), F_OK), 0);
}

} // namespace
