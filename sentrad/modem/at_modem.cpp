// Serial line, lock files and the AT command/answer exchange with a modem.
#include "modem/at_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t max_answer = 16000; // a listing of a full SIM fits many times
constexpr int max_answer_ms = 30000;      // a modem that never stops talking is cut off
constexpr int write_timeout_ms = 1000;

// Monotonic milliseconds, so changes to the wall clock neither stretch nor cut the waits.
std::int64_t now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return at_milliseconds(t);
}

// Waits for `events`; >0 ready, 0 time-out, <0 error.
int wait_fd(int fd, short events, int timeout_ms)
{
    // The deadline is fixed before the loop, so an interrupted poll resumes with only the time
    // left: with 1000 ms and a signal after 300 ms, the retry polls for 700 ms.
    const std::int64_t until = now_ms() + timeout_ms;
    while (true) {
        pollfd p{fd, events, 0};
        const std::int64_t left = until - now_ms();
        const int n = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// Serial set-up: raw 8N1 at 38400 baud, no flow control, modem lines ignored.
int setup_line(const char *path)
{
    // The descriptor is non-blocking, so writes and reads wait through poll in wait_fd.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios t{};
    // -1 means the open failed and -2 that the line could not be set up; in neither case is a
    // descriptor left open.
    if (tcgetattr(fd, &t) < 0) {
        close(fd);
        return -2;
    }
    t.c_iflag = IGNBRK;
    t.c_oflag = 0;
    t.c_cflag = B38400 | CS8 | CREAD | HUPCL | CLOCAL;
    t.c_lflag = 0;
    t.c_line = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 2;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        close(fd);
        return -2;
    }
    // A late answer to an earlier command must not pass for the answer to the next.
    tcflush(fd, TCIFLUSH);
    return fd;
}

} // namespace

std::int64_t at_milliseconds(const timespec &t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool at_lock_held(const char *base, int slot)
{
    // A lock named by base alone holds every slot. Otherwise the slot's lock file holds a decimal
    // pid in its first 10 bytes, and an empty or unreadable file counts as held.
    if (access(base, F_OK) == 0)
        return true;
    char path[64];
    std::snprintf(path, sizeof path, "%s%d", base, slot);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno != ENOENT;
    char text[11];
    const ssize_t n = read(fd, text, 10);
    close(fd);
    if (n <= 0)
        return true;
    text[n] = 0;
    const int pid = std::atoi(text);
    if (pid <= 0) // kill(0 or -1, 0) would ask about process groups
        return true;
    // Any kill error other than ESRCH means the process may still exist, so only ESRCH marks a
    // stale lock, which is then removed.
    if (kill(pid, 0) == 0 || errno != ESRCH)
        return true;
    unlink(path);
    return false;
}

// The path is base with the slot number appended. With text_mode the modem must also accept text
// mode; otherwise the descriptor is closed and the caller gets -1, as for a busy line.
int at_open_modem(const std::string &base, int slot, const char *purpose, bool text_mode)
{
    const std::string path = base + std::to_string(slot);
    struct stat st{};
    if (stat(path.c_str(), &st) < 0)
        return -1; // no modem
    int fd = setup_line(path.c_str());
    if (fd >= 0 && text_mode && at_text_mode(fd) != AT_OK) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        if (text_mode)
            syslog(LOG_INFO, "Modem locked, waiting...\n");
        else
            syslog(LOG_ERR, "Failed to open modem %s %s: %m\n", path.c_str(), purpose);
        return -1;
    }
    return fd;
}

int at_write(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && wait_fd(fd, POLLOUT, write_timeout_ms) > 0)
            continue;
        // Returns 1000 plus errno, or 1000 plus ETIMEDOUT when the line stays full for
        // write_timeout_ms; 0 means every byte was written.
        return (n < 0 && errno != EAGAIN ? errno : ETIMEDOUT) + 1000;
    }
    return 0;
}

bool at_receive(int fd, int timeout_ms, bool wait_all, std::string &answer)
{
    answer.clear();
    const std::int64_t give_up = now_ms() + max_answer_ms;
    int timeout = timeout_ms;
    // Reading stops at the size cap, the overall 30 s cap, a quiet wait or end of file. Without
    // wait_all only the first wait may take timeout_ms and later ones take 250 ms, so a reply ends
    // once the modem pauses.
    while (answer.size() < max_answer && now_ms() < give_up) {
        const int ready = wait_fd(fd, POLLIN, timeout);
        if (ready < 0)
            return false;
        if (ready == 0)
            break;
        char chunk[100];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        // Appends only up to max_answer: a 100-byte chunk with 50 bytes of room keeps 50.
        answer.append(chunk, std::min(static_cast<std::size_t>(n), max_answer - answer.size()));
        if (!wait_all)
            timeout = 250;
    }
    // An empty answer counts as no answer, even after a clean time-out.
    return !answer.empty();
}

// Every line start is checked, and the last line starting with OK, > or ERROR decides:
// "OK\r\nERROR" gives AT_ERROR. CRLF yields an empty line in between, which matches nothing.
int at_classify(const std::string &answer)
{
    int result = AT_OTHER;
    std::size_t from = 0;
    while (from <= answer.size()) {
        const std::size_t end = answer.find_first_of("\r\n", from);
        const std::string line = answer.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (line.compare(0, 2, "OK") == 0)
            result = AT_OK;
        else if (line.compare(0, 1, ">") == 0)
            result = AT_PROMPT;
        else if (line.compare(0, 5, "ERROR") == 0)
            result = AT_ERROR;
        if (end == std::string::npos)
            break;
        from = end + 1;
    }
    return result;
}

// An error from at_write is returned unchanged, and the answer text is handed out only when
// something came.
int at_transaction(int fd, const std::string &command, int timeout_ms, bool wait_all, std::string *answer)
{
    const int written = at_write(fd, command);
    if (written != 0)
        return written;
    std::string text;
    if (!at_receive(fd, timeout_ms, wait_all, text))
        return AT_NO_ANSWER;
    if (answer)
        *answer = text;
    return at_classify(text);
}

// There are up to three rounds of two probes, and each probe waits 500 ms for its first chunk.
bool at_recover(int fd)
{
    for (int round = 0; round < 3; ++round) {
        if (at_transaction(fd, "at\r", 500, false) == AT_OK)
            return true;
        if (at_transaction(fd, "\033\r", 500, false) == AT_OK)
            return true;
    }
    syslog(LOG_ERR, "Modem recovery failed\n");
    return false;
}

namespace {

int text_mode_attempt(int fd)
{
    for (int i = 0; i < 3; ++i) {
        const int result = at_transaction(fd, "at+cmgf=1\r", 500, false);
        // OK or a negative result ends the tries. Any other result leads to a recovery and another
        // try, three tries at most.
        if (result == AT_OK || result < 0)
            return result;
        if (!at_recover(fd))
            return AT_ERROR;
    }
    return AT_ERROR;
}

} // namespace

int at_text_mode(int fd)
{
    if (text_mode_attempt(fd) == AT_OK)
        return AT_OK;
    // After 100 ms, one more series of attempts follows.
    usleep(100000);
    return text_mode_attempt(fd);
}

int at_send_sms(int fd, const std::string &phone, const std::string &text)
{
    int result = AT_NO_ANSWER;
    for (int i = 0; i < 2; ++i) {
        // A missing prompt leads to a recovery and one more try, and a failed recovery gives up at
        // once.
        result = at_transaction(fd, "at+cmgs=\"" + phone + "\"\r", 500, false);
        if (result == AT_PROMPT)
            break;
        if (!at_recover(fd))
            return -1;
    }
    if (result != AT_PROMPT) {
        syslog(LOG_ERR, "Modem doesn't accept phone number %s\n", phone.c_str());
        return -1;
    }
    // The reply to the text is only logged when it is not a prompt; the closing transaction below
    // decides the outcome.
    result = at_transaction(fd, at_sms_clean_text(text) + "\r", 1000, true);
    if (result != AT_PROMPT)
        syslog(LOG_ERR, "Sending text message failed (1: %d)\n", result);
    // The closing transaction waits the full 6 s with wait_all, and only OK counts as sent.
    result = at_transaction(fd, "\032\r", 6000, true);
    if (result != AT_OK) {
        syslog(LOG_ERR, "Sending text message failed (2: %d)\n", result);
        return -1;
    }
    syslog(LOG_INFO, "SMS sent successfully\n");
    return 0;
}

std::string at_sms_clean_text(const std::string &text)
{
    std::string clean;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Newlines and printable bytes are kept, including bytes above 0x7f; other control bytes
        // and DEL are dropped.
        if (c == '\n' || (u >= 0x20 && u != 0x7f))
            clean.push_back(c);
    }
    return clean;
}

bool at_phone_acceptable(const std::string &phone)
{
    if (phone.empty())
        return false;
    for (char c : phone) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Only ASCII letters and digits, plus and space are allowed. isalnum sees only values
        // below 0x80, so the locale cannot widen the set.
        if (!(c == '+' || c == ' ' || (u < 0x80 && std::isalnum(u))))
            return false;
    }
    return true;
}
