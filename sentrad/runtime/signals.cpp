// Signal handling of the system loop.
//
// The handlers only set bits in the flags word, count ticks and queue the signal
// number; the hooks registered by the daemon (which allocate timers and close
// descriptors) run later from the loop, before it serves the next descriptor. Only
// fatal signals run the hooks at once: the process ends right after them, and one of
// those hooks (SIGSEGV) re-executes the daemon.
//
// A fatal signal may strike anywhere, most often inside malloc() on a corrupted heap or
// while the process is inside syslog(): their locks are then held and never released.
// So the fatal path calls neither: its log line is written to /dev/log by hand, the
// hooks live in a fixed table, and the process ends with _exit().
#include "runtime/loop.h"
#include "runtime/loop_internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

void (*sys_on_hangup)(void) = nullptr;
void (*sys_on_terminate)(void) = nullptr;

namespace sysloop {
std::atomic<unsigned> flags{0};
}

namespace {

struct hook {
    sys_signal_hook fn;
    void *data;
};
// A fixed table, not a vector: the fatal path walks it and must not depend on the heap.
constexpr unsigned max_hooks = 32;
hook hooks[max_hooks];
unsigned hook_count = 0;

// Signals whose hooks are still to run: written by the handlers, read by the loop.
// The loop signals block each other while a handler runs, so there is one writer.
constexpr unsigned queue_size = 64;
std::atomic<int> queue[queue_size];
std::atomic<unsigned> queue_head{0}, queue_tail{0};

volatile sig_atomic_t fatal_in_progress = 0;
bool installed = false;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "signal handlers need lock-free atomics");

void queue_hooks(int sig)
{
    unsigned head = queue_head.load(std::memory_order_relaxed);
    if (head - queue_tail.load(std::memory_order_acquire) >= queue_size)
        return; // the loop is far behind; a burst of equal signals needs one run anyway
    queue[head % queue_size].store(sig, std::memory_order_relaxed);
    queue_head.store(head + 1, std::memory_order_release);
}

// Where the fatal path logs: the identity and facility given to openlog, the local
// time offset at that moment (localtime() is not safe in a handler) and the socket.
char log_ident[64];
int log_facility = LOG_USER;
long log_utc_offset = 0;
char log_socket[sizeof(sockaddr_un::sun_path)] = "/dev/log";

char *put(char *at, char *end, const char *text)
{
    while (text && *text && at < end)
        *at++ = *text++;
    return at;
}

char *put_number(char *at, char *end, unsigned long value)
{
    char digits[24];
    int n = 0;
    do
        digits[n++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    while (n > 0 && at < end)
        *at++ = digits[--n];
    return at;
}

// One datagram to the log socket; a stream socket (some syslog daemons) takes the line
// with its terminating zero, as the C library sends it.
void send_log_line(const char *line, size_t length)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    for (size_t i = 0; i + 1 < sizeof addr.sun_path && log_socket[i]; ++i)
        addr.sun_path[i] = log_socket[i];
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            (void)!send(fd, line, type == SOCK_STREAM ? length + 1 : length, MSG_NOSIGNAL);
            close(fd);
            return;
        }
        const int err = errno;
        close(fd);
        if (err != EPROTOTYPE)
            return;
    }
}

[[noreturn]] void fatal(int sig)
{
    if (fatal_in_progress)
        _exit(127);
    fatal_in_progress = 1;
    char number[24];
    *put_number(number, number + sizeof number - 1, static_cast<unsigned>(sig)) = 0;
    sys_log_from_handler(LOG_ERR, "SYSTEM: Fatal signal ", number);
    for (unsigned i = 0; i < hook_count; ++i)
        hooks[i].fn(hooks[i].data, sig);
    _exit(127); // exit() would run atexit handlers and flush stdio: locks again
}

void on_signal(int sig)
{
    int saved_errno = errno;
    switch (sig) {
    case SIGHUP:
        sysloop::flags.fetch_or(sysloop::FLAG_HANGUP);
        queue_hooks(sig);
        break;
    case SIGINT:
    case SIGTERM:
        sysloop::flags.fetch_or(sysloop::FLAG_TERMINATE);
        queue_hooks(sig);
        break;
    case SIGCHLD:
        sysloop::flags.fetch_or(sysloop::FLAG_CHILD);
        queue_hooks(sig);
        break;
    case SIGUSR1:
    case SIGUSR2:
        queue_hooks(sig);
        break;
    case SIGALRM:
        sys_tick();
        break;
    default:
        fatal(sig);
    }
    errno = saved_errno;
}

constexpr int loop_signals[] = {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2};
constexpr int handled[] = {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM,
                           SIGSYS, SIGABRT, SIGFPE, SIGILL, SIGQUIT, SIGSEGV, SIGBUS,
                           SIGIO, SIGPROF, SIGTRAP, SIGVTALRM, SIGXCPU, SIGXFSZ};

} // namespace

void sys_init_signals(void)
{
    if (installed)
        return;
    installed = true;
    sysloop::flags = 0;

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = 0; // no SA_RESTART: a signal ends the loop's wait
    sigemptyset(&sa.sa_mask);
    for (int sig : loop_signals)
        sigaddset(&sa.sa_mask, sig);
    for (int sig : handled) {
        if (sigaction(sig, &sa, nullptr) < 0) {
            syslog(LOG_ERR, "SYSTEM: Couldn't establish signal handler (%d): %m", sig);
            exit(1);
        }
    }
}

int sys_add_signal_hook(sys_signal_hook hook_fn, void *data)
{
    if (hook_count >= max_hooks)
        return SYS_ERR_NOMEM;
    hooks[hook_count] = {hook_fn, data};
    ++hook_count;
    return 0;
}

void sys_set_log_identity(const char *ident, int facility)
{
    log_ident[0] = 0;
    if (!ident)
        return;
    const time_t now = time(nullptr);
    tm local{};
    log_utc_offset = localtime_r(&now, &local) ? local.tm_gmtoff : 0;
    log_facility = facility & LOG_FACMASK;
    *put(log_ident, log_ident + sizeof log_ident - 1, ident) = 0;
}

void sys_cleanup_from_handler(void)
{
    // An interval timer survives execve: left running, its first SIGALRM would kill the
    // new program before it has installed its handlers.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sysloop::stop_children_from_handler();
}

void sys_set_log_socket(const char *path)
{
    *put(log_socket, log_socket + sizeof log_socket - 1, path ? path : "/dev/log") = 0;
}

void sys_log_from_handler(int priority, const char *a, const char *b, const char *c)
{
    if (!log_ident[0]) {
        syslog(priority, "%s%s%s", a ? a : "", b ? b : "", c ? c : "");
        return;
    }
    const int saved_errno = errno;
    if ((priority & LOG_FACMASK) == 0)
        priority |= log_facility;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);

    char line[1024];
    char *const end = line + sizeof line - 1; // room for the stream socket's zero
    char *at = line;
    at = put(at, end, "<");
    at = put_number(at, end, static_cast<unsigned>(priority));
    at = put(at, end, ">");
    char stamp[16];
    sysloop::format_log_stamp(stamp, static_cast<long long>(now.tv_sec) + log_utc_offset);
    stamp[15] = 0;
    at = put(at, end, stamp);
    at = put(at, end, " ");
    at = put(at, end, log_ident);
    at = put(at, end, "[");
    at = put_number(at, end, static_cast<unsigned long>(getpid()));
    at = put(at, end, "]: ");
    at = put(at, end, a);
    at = put(at, end, b);
    at = put(at, end, c);
    *at = 0;
    send_log_line(line, static_cast<size_t>(at - line));
    errno = saved_errno;
}

void sys_deliver_signal(int sig)
{
    on_signal(sig);
}

namespace sysloop {

bool hooks_pending()
{
    return queue_tail.load(std::memory_order_relaxed) != queue_head.load(std::memory_order_acquire);
}

void run_pending_hooks()
{
    while (hooks_pending()) {
        unsigned tail = queue_tail.load(std::memory_order_relaxed);
        int sig = queue[tail % queue_size].load(std::memory_order_relaxed);
        queue_tail.store(tail + 1, std::memory_order_release);
        // By index: a hook may add hooks.
        for (unsigned i = 0; i < hook_count; ++i) {
            hook h = hooks[i];
            h.fn(h.data, sig);
        }
    }
}

void reset_signals()
{
    hook_count = 0;
    queue_tail.store(queue_head.load());
    flags = 0;
    fatal_in_progress = 0;
    sys_on_hangup = nullptr;
    sys_on_terminate = nullptr;
}

void format_log_stamp(char *out, long long local_seconds)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    long long days = local_seconds / 86400;
    long long seconds = local_seconds % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    // Civil date from a day count (proleptic Gregorian, eras of 400 years; the year
    // starts in March so that the leap day comes last).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long day_of_era = days - era * 146097;
    const long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const long long shifted_month = (5 * day_of_year + 2) / 153; // 0 = March
    const int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 2 : shifted_month - 10); // 0 = January

    const int hour = static_cast<int>(seconds / 3600), minute = static_cast<int>(seconds / 60 % 60),
              second = static_cast<int>(seconds % 60);
    const char text[15] = {months[3 * month], months[3 * month + 1], months[3 * month + 2], ' ',
                           day < 10 ? ' ' : static_cast<char>('0' + day / 10), static_cast<char>('0' + day % 10), ' ',
                           static_cast<char>('0' + hour / 10), static_cast<char>('0' + hour % 10), ':',
                           static_cast<char>('0' + minute / 10), static_cast<char>('0' + minute % 10), ':',
                           static_cast<char>('0' + second / 10), static_cast<char>('0' + second % 10)};
    for (int i = 0; i < 15; ++i)
        out[i] = text[i];
}

} // namespace sysloop
