// Bring-up of a 3G/4G modem: power cycle with a growing pause after failed dials, lock
// files and readiness, the SIM (PIN state, PIN entry, wait for the SIM), the table of
// known SIMs, the make of the modem, roaming and radio access per make, the wait for
// the network, and the dial: pppd on the modem's peer file, whose exit power-cycles, or in
// WAN mode the modem's chat script, whose exit starts the carrier watch.
//
// Every wait is a one-shot timer and every AT exchange goes through the worker's AT
// socket (at_client): the loop never waits for the modem. Modem answers are untrusted:
// they are only compared and, when logged, stripped of control bytes.
#include "modem/bringup.h"

#include "modem/at_client.h"
#include "modem/modem.h"
#include "modem/modem_types.h"
#include "runtime/loop.h"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

modem_paths paths;
modem_runner runner = exec_single;
int retry_counter = 0; // consecutive waits of the bring-up, both modems
int backoff = 0;       // index into pauses, grows with failed dials
const int pauses[7] = {2, 2, 5, 10, 30, 60, 120};

// The PIN states a modem names in its +CPIN answer, in the standard's order.
const char *const pin_states[] = {"READY",       "SIM PIN",     "SIM PUK",       "PH-SIM PIN",
                                  "PH-FSIM PIN", "PH-FSIM PUK", "SIM PIN2",      "SIM PUK2",
                                  "PH-NET PIN",  "PH-NET PUK",  "PH-NETSUB PIN", "PH-NETSUB PUK",
                                  "PH-SP PIN",   "PH-SP PUK",   "PH-CORP PIN",   "PH-CORP PUK"};

modem_record &record(void *data) { return *static_cast<modem_record *>(data); }
std::string path(const std::string &dir, const char *name, int slot = -1)
{
    return slot < 0 ? dir + "/" + name : dir + "/" + name + std::to_string(slot);
}
bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }
const char *mode_name(const modem_record &m) { return m.ppp_start ? "ppp" : "wan"; }

// Modem text fit for the log: control bytes become '?', at most 80 characters.
std::string printable(const std::string &text)
{
    std::string out = text.substr(0, 80);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

std::vector<std::string> lines_of(const std::string &answer)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : answer) {
        if (c == '\r' || c == '\n') {
            if (!line.empty())
                lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// The chain's own power cycle (the carrier watch has another: see modem_power_cycle_timer).
constexpr sys_timer_callback power_cycle_timer = modem_power_cycle_timer<modem_cycle_by::bringup>;
void retry(modem_record &m, unsigned ticks) { sys_timer_create(ticks, 0, gpio_modem_bringup, &m); }
void power_cycle(modem_record &m, unsigned ticks) { sys_timer_create(ticks, 0, power_cycle_timer, &m); }
// A wait that gives up after five in a row: the sixth is a power cycle.
void retry_or_power_cycle(modem_record &m, unsigned ticks)
{
    if (retry_counter < 5) {
        ++retry_counter;
        retry(m, ticks);
    } else {
        retry_counter = 0;
        power_cycle(m, ticks);
    }
}

void ask(modem_record &m, const char *command, at_client_callback next)
{
    if (at_client_request(m.slot, command, AT_CLIENT_DEADLINE, next, &m) != 0)
        retry_or_power_cycle(m, 40); // too many exchanges open: try again later
}

// -1 none or unknown, else the index into pin_states.
int pin_state(const std::string &answer)
{
    for (const std::string &line : lines_of(answer)) {
        if (line.compare(0, 5, "+CPIN") != 0)
            continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            break;
        std::size_t start = colon + 1;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
            ++start;
        const std::string rest = line.substr(start);
        for (int i = 0; i < static_cast<int>(sizeof pin_states / sizeof *pin_states); ++i)
            if (rest == pin_states[i])
                return i;
        syslog(LOG_ERR, "Unknown answer %s\n", printable(rest).c_str());
        return -1;
    }
    return -1;
}

void after_sim(modem_record &m);
void imsi_lookup(modem_record &m);
void after_imsi(modem_record &m, const modem_imsi *entry);

void sim_ready_answer(void *data, bool answered, const std::string &answer)
{
    modem_record &m = record(data);
    if (!answered || answer.empty() || answer.find("ERROR\r\n") != std::string::npos) {
        syslog(LOG_INFO, "Waiting for SIM card\n");
        retry_or_power_cycle(m, 8);
        return;
    }
    after_sim(m);
}

void sim_checked(modem_record &m)
{
    if (!m.wait_for_sim) {
        after_sim(m);
        return;
    }
    syslog(LOG_DEBUG, "Checking for SIM ready");
    ask(m, "at+cpms?\r", sim_ready_answer);
}

void pin_rechecked(void *data, bool, const std::string &answer)
{
    modem_record &m = record(data);
    if (pin_state(answer) > 0) {
        // A refused PIN is not tried again: three refusals lock the SIM.
        syslog(LOG_INFO, "Setting pin failed (wrong PIN?): %s\n", printable(m.pin_answer).c_str());
        return;
    }
    sim_checked(m);
}

void pin_recheck_timer(void *data)
{
    modem_drop_timers(pin_recheck_timer, data);
    ask(record(data), "at+cpin?\r", pin_rechecked);
}

void pin_entered(void *data, bool, const std::string &answer)
{
    modem_record &m = record(data);
    if (answer.find("OK\r\n") != std::string::npos) {
        sim_checked(m);
        return;
    }
    m.pin_answer = answer;
    sys_timer_create(4, 0, pin_recheck_timer, &m); // give the SIM a second
}

// False (logged) when the configured PIN cannot be entered.
bool pin_valid(const modem_record &m)
{
    if (!m.has_sim_pin) {
        syslog(LOG_ERR, "No SIM PIN given, but needed\n");
        return false;
    }
    for (char c : m.sim_pin)
        if (c < '0' || c > '9') {
            syslog(LOG_ERR, "SIM PIN contains invalid chars ('%c')\n", c);
            return false;
        }
    const int length = static_cast<int>(m.sim_pin.size());
    if (length < 4 || length > 8) {
        syslog(LOG_ERR, "SIM PIN too %s (%d chars)\n", length <= 3 ? "short" : "long", length);
        return false;
    }
    return true;
}

void pin_state_answer(void *data, bool, const std::string &answer)
{
    modem_record &m = record(data);
    const int state = pin_state(answer);
    if (state == 0) {
        sim_checked(m);
        return;
    }
    if (state == 1) {
        syslog(LOG_INFO, "Entering SIM PIN...");
        if (!pin_valid(m)) {
            retry_or_power_cycle(m, 40);
            return;
        }
        ask(m, ("at+cpin=" + m.sim_pin + "\r").c_str(), pin_entered);
        return;
    }
    if (state < 0) {
        syslog(LOG_INFO, "Checking for SIM PIN failed.\n");
        if (retry_counter > 4) {
            retry_counter = 0;
            power_cycle(m, 12);
        } else {
            ++retry_counter;
            retry(m, 12);
        }
        return;
    }
    // PUK and the other locks: a power cycle cannot help, keep asking.
    syslog(LOG_ERR, "SIM card asks for %s!!\n", pin_states[state]);
    ++retry_counter;
    retry(m, 40);
}

void imsi_answer(void *data, bool, const std::string &answer)
{
    modem_record &m = record(data);
    bool ok = false;
    std::string imsi;
    for (const std::string &line : lines_of(answer)) {
        if (line == "at+cimi")
            continue;
        if (line == "OK") {
            ok = true;
            continue;
        }
        if (line.size() <= 15 && line.find_first_not_of("0123456789") == std::string::npos)
            imsi = line;
    }
    if (ok && !imsi.empty()) {
        for (const modem_imsi &entry : m.imsi)
            if (entry.imsi == imsi || (!entry.imsi.empty() && entry.imsi[0] == '-')) {
                after_imsi(m, &entry);
                return;
            }
        after_imsi(m, nullptr);
        return;
    }
    syslog(LOG_ERR, "Failed to read IMSI from SIM");
    if (m.imsi_repeats-- > 0)
        imsi_lookup(m);
    else
        after_imsi(m, nullptr);
}

void imsi_lookup(modem_record &m) { ask(m, "at+cimi\r", imsi_answer); }

enum { make_sierra = 1, make_ublox = 2, make_huawei = 3 };

// Registration states of the +CREG answer.
const char *const registration_texts[] = {"Not registered, not searching",
                                          "Registered, home network",
                                          "Not registered, searching",
                                          "Registration denied",
                                          "Unknown error",
                                          "Registered, roaming",
                                          "Registered for SMS only, home network",
                                          "Registered for SMS only, roaming",
                                          "Emergency service only"};

// WAN mode: the master lock "<lock_dir>/modem" with the daemon's pid keeps other dialers
// (and this bring-up) off the modem while its chat script runs; the carrier watch, started
// when chat ends, removes it again. False when another holder took it meanwhile.
bool take_master_lock(const std::string &lock)
{
    const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        syslog(LOG_ERR, "Failed to create %s: %m\n", lock.c_str());
        return true; // nobody else holds it: dial all the same
    }
    const std::string pid = std::to_string(getpid());
    if (fchmod(fd, 0644) != 0 || write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
        syslog(LOG_ERR, "Failed to write %s: %m\n", lock.c_str());
    close(fd);
    return true;
}

// PPP mode: pppd on the slot's peer, whose exit power-cycles the modem. WAN mode: the
// modem's chat script on its control device sets up the data context of the modem's own
// interface, and the carrier watch takes over when it ends.
void dial(modem_record &m)
{
    const child_exit_callback before = m.owner.exit_callback;
    std::string command;
    std::string master;
    if (m.ppp_start) {
        m.owner.exit_callback = gpio_modem_power_cycle;
        command = "pppd call tessaro.ppp" + std::to_string(m.slot) + " unit " + std::to_string(m.ppp_unit);
    } else {
        // The name goes into shell text: only the two names a modem has.
        if (m.name != "modem1" && m.name != "modem2") {
            syslog(LOG_ERR, "Unknown modem name %s, not dialing\n", printable(m.name).c_str());
            return;
        }
        master = path(paths.lock_dir, "modem");
        if (!take_master_lock(master)) {
            ++retry_counter;
            retry(m, 60); // the bring-up names the holder's lock and waits
            return;
        }
        m.owner.exit_callback = gpio_wan_watch_start_exit;
        const std::string ctrl = path(paths.dev_dir, "tsctrl", m.slot);
        command = std::string("chat ") + (m.chat_verbose ? "-v" : "") + " -f /etc/ppp/peers/" + m.name +
                  "_chat <" + ctrl + " >" + ctrl;
    }
    syslog(LOG_DEBUG, "Calling %s\n", command.c_str());
    const int result = runner(&m.owner, command.c_str(), m.ppp_start ? 0 : 1);
    if (result == 0)
        return;
    m.owner.exit_callback = before; // a child that still runs keeps its own next step
    if (!master.empty())
        unlink(master.c_str());
    if (result == SYS_ERR_FORK)
        power_cycle(m, 40); // no dial and so no exit to go on from: try again later
}

void dial_timer(void *data)
{
    modem_drop_timers(dial_timer, data);
    dial(record(data));
}

// The second value of the first "+CREG:" line: 0..8, else -1.
int registration_state(const std::string &answer, bool &complete)
{
    int state = -1;
    bool seen = false;
    complete = false;
    for (const std::string &line : lines_of(answer)) {
        if (line == "OK")
            complete = true;
        if (seen || line.compare(0, 6, "+CREG:") != 0)
            continue;
        seen = true;
        std::string rest;
        for (char c : line.substr(6))
            if (c != ' ' && c != '\t')
                rest += c;
        const std::size_t comma = rest.find(',');
        if (comma == std::string::npos)
            continue;
        const std::string value = rest.substr(comma + 1, rest.find(',', comma + 1) - comma - 1);
        if (value.empty() || value.size() > 3 || value.find_first_not_of("0123456789") != std::string::npos)
            continue;
        state = std::atoi(value.c_str());
    }
    return state >= 0 && state <= 8 ? state : -1;
}

void registration_check(modem_record &m);

void registration_timer(void *data)
{
    modem_drop_timers(registration_timer, data);
    registration_check(record(data));
}

void registration_answer(void *data, bool, const std::string &answer)
{
    modem_record &m = record(data);
    bool complete = false;
    const int state = registration_state(answer, complete);
    syslog(LOG_INFO, "Checking registration status (%d/10): %s\n", 11 - m.attempts_left,
           state < 0 ? "Check failed" : registration_texts[state]);
    --m.attempts_left;
    const bool searching = state == -1 || state == 0 || state == 2 || state == 4;
    if ((complete && !searching) || m.attempts_left <= 0)
        sys_timer_create(0, 0, dial_timer, &m);
    else
        sys_timer_create(8, 0, registration_timer, &m);
}

void registration_check(modem_record &m) { ask(m, "at+creg?\r", registration_answer); }

void band_set(void *data, bool, const std::string &)
{
    modem_record &m = record(data);
    m.attempts_left = 10;
    sys_timer_create(0, 0, registration_timer, &m);
}

// Radio access: Sierra by its own command, Huawei together with roaming; others keep theirs.
void band(modem_record &m)
{
    const int band = m.band < 0 ? 3 : m.band;
    char command[80];
    if (m.make == make_sierra) {
        std::snprintf(command, sizeof command, "at!selrat=%02d\r", band);
    } else if (m.make == make_huawei) {
        const struct {
            int band;
            const char *mode;
        } modes[] = {{1, "02"}, {2, "01"}, {5, "0201"}, {6, "03"}, {11, "0302"}, {12, "0301"}};
        const char *mode = "00";
        for (const auto &entry : modes)
            if (entry.band == band)
                mode = entry.mode;
        syslog(LOG_DEBUG, "%sable roaming", m.disable_roaming ? "dis" : "en");
        std::snprintf(command, sizeof command, "at^syscfgex=\"%s\",40000000,%d,4,40000000,,\r", mode,
                      m.disable_roaming ? 0 : 1);
    } else {
        band_set(&m, false, std::string());
        return;
    }
    ask(m, command, band_set);
}

void roaming_set(void *data, bool, const std::string &) { band(record(data)); }

void disable_roaming(modem_record &m)
{
    syslog(LOG_DEBUG, "disable roaming, homenet: %d", m.home_network);
    if (m.home_network < 1) {
        syslog(LOG_DEBUG, "no home network: disable roaming not possible");
        band(m);
        return;
    }
    char command[40];
    std::snprintf(command, sizeof command, "at+cops=1,2,%d\r", m.home_network);
    ask(m, command, roaming_set);
}

// The first five digits of the IMSI (country and network code) after the echo and its
// line end, or 0.
int home_network_of(const std::string &answer)
{
    if (answer.size() < 16 || answer.compare(0, 7, "at+cimi") != 0)
        return 0;
    const std::string digits = answer.substr(10, 5);
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::atoi(digits.c_str());
}

void home_network_answer(void *data, bool, const std::string &answer)
{
    modem_record &m = record(data);
    m.home_network = home_network_of(answer);
    syslog(LOG_DEBUG, "new homenet");
    disable_roaming(m);
}

// Roaming: only the home network (manual selection), or any (automatic). Huawei modems
// take roaming with the band.
void after_make(modem_record &m)
{
    if (m.make == make_huawei) {
        band(m);
        return;
    }
    if (m.disable_roaming) {
        if (m.home_network == 0) {
            ask(m, "at+cimi\r", home_network_answer);
            return;
        }
        disable_roaming(m);
        return;
    }
    syslog(LOG_DEBUG, "enable roaming");
    ask(m, m.make == make_sierra ? "at+cops=0,0\r" : "at+cops=0\r", roaming_set);
}

void make_answer(void *data, bool, const std::string &answer)
{
    modem_record &m = record(data);
    m.make = -1;
    const struct {
        const char *prefix;
        int make;
    } makes[] = {{"Sierra", 1}, {"u-blox", 2}, {"Huawei", 3}};
    for (const std::string &line : lines_of(answer)) {
        if (line == "at+cgmi" || line == "OK")
            continue;
        for (const auto &known : makes)
            // Huawei modems name themselves in lower case ("huawei").
            if (strncasecmp(line.c_str(), known.prefix, std::strlen(known.prefix)) == 0) {
                m.make = known.make;
                syslog(LOG_DEBUG, "modemtype: %s", printable(line).c_str());
                after_make(m);
                return;
            }
    }
    syslog(LOG_DEBUG, "modemtype unknown");
    after_make(m);
}

void after_imsi(modem_record &m, const modem_imsi *entry)
{
    if (entry && entry->unit < 0) {
        syslog(LOG_WARNING, "IMSI mismatch, not starting %s", mode_name(m));
        if (retry_counter > 4) {
            retry_counter = 0;
            power_cycle(m, 120);
        } else {
            ++retry_counter;
            retry(m, 120);
        }
        return;
    }
    if (entry) {
        syslog(LOG_DEBUG, "IMSI check done, going to slot %d\n", entry->unit);
        m.ppp_unit = entry->unit;
        if (!m.ppp_start && modem_wan_rename(m.slot, m.ppp_unit) != 0) {
            syslog(LOG_ERR, "Failed to rename wan interface: %m\n");
            m.ppp_unit = m.slot;
        }
    }
    if (m.make == 0) {
        ask(m, "at+cgmi\r", make_answer);
        return;
    }
    after_make(m);
}

void after_sim(modem_record &m)
{
    m.ppp_unit = m.slot;
    m.imsi_repeats = 1;
    imsi_lookup(m);
}

// The SMS lock of the power cycle, when it is the daemon's own or its holder is gone.
void clear_own_sms_lock(const modem_record &m)
{
    const std::string lock = path(paths.lock_dir, "sms", m.slot);
    const std::string text = modem_lock_text(lock);
    if (text.empty())
        return;
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    if (pid == getpid() || pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0)
        unlink(lock.c_str());
}

// Every wait of the chain: a new start replaces the chain that waits.
void drop_chain(modem_record &m)
{
    modem_drop_timers(gpio_modem_bringup, &m);
    modem_drop_timers(power_cycle_timer, &m);
    modem_drop_timers(registration_timer, &m);
    modem_drop_timers(dial_timer, &m);
}

// The name the interface that started as `first` has now, as last recorded.
std::string current_ifname(const std::string &record_path, const std::string &first)
{
    const int fd = open(record_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return first;
    char text[17] = {};
    const ssize_t n = read(fd, text, 16);
    close(fd);
    std::string name(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
        name.pop_back();
    return name;
}

} // namespace

int modem_wan_rename(int from, int to)
{
    const std::string first = "wwan" + std::to_string(from);
    const std::string second = "wwan" + std::to_string(to);
    const std::string record_path = paths.ifname_dir + "/ifname_" + first;
    const std::string current = current_ifname(record_path, first);
    if (current.empty() || current.size() >= IFNAMSIZ || second.size() >= IFNAMSIZ) {
        errno = EINVAL;
        return -1;
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    ifreq request{};
    std::memcpy(request.ifr_name, current.c_str(), current.size() + 1);
    std::memcpy(request.ifr_newname, second.c_str(), second.size() + 1);
    const int result = ioctl(s, SIOCSIFNAME, &request);
    const int saved = errno;
    close(s);
    if (result == 0) {
        const int fd = open(record_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            if (write(fd, second.data(), second.size()) < 0)
                syslog(LOG_ERR, "Failed to write %s: %m\n", record_path.c_str());
            close(fd);
        }
    }
    errno = saved;
    return result;
}

void modem_drop_timers(sys_timer_callback callback, void *data)
{
    while (sys_timer *t = sys_timer_find(callback, data))
        sys_timer_delete(t);
}

template <modem_cycle_by who> void modem_power_cycle_timer(void *modem)
{
    modem_drop_timers(modem_power_cycle_timer<who>, modem);
    gpio_modem_power_cycle(0, &record(modem).owner, 0);
}
template void modem_power_cycle_timer<modem_cycle_by::bringup>(void *);
template void modem_power_cycle_timer<modem_cycle_by::watch>(void *);

std::string modem_lock_text(const std::string &lock)
{
    const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {};
    char text[120];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

modem_paths &modem_bringup_paths(void) { return paths; }
void modem_bringup_set_runner(modem_runner r) { runner = r ? r : exec_single; }
int modem_bringup_retries(void) { return retry_counter; }
int modem_bringup_backoff(void) { return backoff; }
void modem_bringup_reset_counters(void) { retry_counter = backoff = 0; }

void gpio_modem_power_cycle(int status, child_owner *owner, int)
{
    modem_record &m = *reinterpret_cast<modem_record *>(owner);
    // The modem is reset: whatever the chain waited for does not come.
    drop_chain(m);
    modem_drop_timers(pin_recheck_timer, &m);
    at_client_cancel(&m);
    if (m.owner.output_fd > 0) {
        if (sys_fd_registered(m.owner.output_fd))
            sys_remove_fd(m.owner.output_fd);
        close(m.owner.output_fd);
    }
    m.owner.output_fd = -1;
    gpio_wan_watch_stop(&m);
    m.owner.exit_callback = gpio_modem_bringup_exit;
    char command[1000];
    if (m.restart && status == 8 && m.hold_nocarrier) {
        std::snprintf(command, sizeof command, "sleep %d", 3);
    } else if (m.restart) {
        if (status == 8 || status == 10) {
            if (++backoff >= 7)
                backoff = 0;
        } else {
            backoff = 0;
        }
        const std::string gpio = paths.gpio;
        const std::string modem_dev = paths.dev_dir + "/tsmodem";
        std::snprintf(command, sizeof command,
                      " \t%s %d %d; \tsleep %d; \t%s %d %d; \tfor i in `seq 1 10`; do \t\tif [ -r %s%d ]; then "
                      "\t\t\tbreak; \t\tfi; \t\tsleep 1; \tdone; \tsleep %d",
                      gpio.c_str(), m.gpio, 1 - m.cmd_on, m.timeout, gpio.c_str(), m.gpio, m.cmd_on,
                      modem_dev.c_str(), m.slot, pauses[backoff]);
    } else {
        std::snprintf(command, sizeof command, "sleep %d", m.timeout);
    }
    // Keeps the SMS worker off the modem until the bring-up has it again.
    const std::string lock = path(paths.lock_dir, "sms", m.slot);
    const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd >= 0) {
        const std::string pid = std::to_string(getpid());
        if (write(fd, pid.data(), pid.size()) < 0)
            syslog(LOG_ERR, "Failed to write %s: %m\n", lock.c_str());
        close(fd);
    }
    if (runner(&m.owner, command, 1) == SYS_ERR_FORK)
        power_cycle(m, 40); // without the command's exit nothing would bring the modem up again
}

void gpio_modem_bringup_exit(int, child_owner *owner, int) { gpio_modem_bringup(owner); }

void gpio_modem_restart(modem_record *modem)
{
    modem_drop_timers(power_cycle_timer, modem);
    power_cycle(*modem, 0);
}

void gpio_modem_bringup(void *data)
{
    modem_record &m = record(data);
    // One chain per modem. A chain talking to the modem goes on undisturbed: an AT command
    // already with the worker (perhaps the PIN) cannot be called back, and a second chain
    // would enter the PIN again. A chain that only waits is replaced.
    if (at_client_busy(&m) || sys_timer_find(pin_recheck_timer, &m)) {
        syslog(LOG_DEBUG, "Modem bring-up already under way\n");
        modem_drop_timers(gpio_modem_bringup, &m);
        return;
    }
    drop_chain(m);
    if (!m.ppp_start && !m.wan_start) {
        syslog(LOG_INFO, "3G/4G connection disabled in config file\n");
        return;
    }
    syslog(LOG_DEBUG, "Starting 3G/4G connection\n");
    clear_own_sms_lock(m);
    const std::string master = path(paths.lock_dir, "modem");
    if (exists(master)) {
        syslog(LOG_INFO, "Found master lock file %s, not starting %s\n", master.c_str(), mode_name(m));
        ++retry_counter;
        retry(m, 60);
        return;
    }
    struct stat st;
    if (m.ppp_start && stat(paths.run_marker.c_str(), &st) != 0 && errno == ENOENT) {
        syslog(LOG_INFO, "System not yet up, waiting 10s\n");
        retry_or_power_cycle(m, 40);
        return;
    }
    if (m.owner.running) {
        syslog(LOG_WARNING, "pppd already running\n");
        return;
    }
    const std::string lock = path(paths.lock_dir, "modem", m.slot);
    if (exists(lock)) {
        syslog(LOG_INFO, "Found lock file %s, not starting %s\n", lock.c_str(), mode_name(m));
        ++retry_counter;
        retry(m, 60);
        return;
    }
    const std::string ctrl = path(paths.dev_dir, "tsctrl", m.slot);
    if (stat(ctrl.c_str(), &st) != 0 && errno == ENOENT) {
        syslog(LOG_INFO, "Modem not yet ready\n");
        retry_or_power_cycle(m, 20);
        return;
    }
    ask(m, "at+cpin?\r", pin_state_answer);
}
