/* devsim: GPIO character devices and clocks of the gateway, simulated for system tests.
 * The contract (state files, request codes, recorded lines) is in devsim.h. */
#define _GNU_SOURCE
#include "devsim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#define PATH_LEN 256

static const char *state_dir(void)
{
    const char *dir = getenv("DEVSIM_DIR");
    return dir && *dir ? dir : "/var/devsim";
}

static void *real(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

/* One write() per call, so that lines of concurrent processes never interleave. */
/* A whole file is replaced in one step (written aside, then renamed): a test reading it
 * meanwhile sees the old text or the new one, never an empty file. */
static void put_file(const char *name, const char *text, int append)
{
    char path[PATH_LEN], aside[PATH_LEN + 32];
    snprintf(path, sizeof path, "%s/%s", state_dir(), name);
    snprintf(aside, sizeof aside, "%s.%d.new", path, (int)getpid());
    const char *target = append ? path : aside;
    int fd = open(target, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0)
        return;
    ssize_t n = write(fd, text, strlen(text));
    (void)n;
    close(fd);
    if (!append && rename(aside, path) < 0)
        unlink(aside);
}

static int get_file(const char *path, char *buf, size_t len)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, len - 1);
    close(fd);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    return 0;
}

static void record_clock(const char *line)
{
    put_file("clock.log", line, 1);
}

/* What the descriptor refers to, as a path in this process's view of the file system. */
static int fd_path(int fd, char *buf, size_t len)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buf, len - 1);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    return 0;
}

static int parse_line_number(const char *digits, const char *end_text)
{
    char *end;
    errno = 0;
    long n = strtol(digits, &end, 10);
    if (end == digits || errno || n < 0 || n > 1000000 || strcmp(end, end_text) != 0)
        return -1;
    return (int)n;
}

/* GPIO line of a descriptor: the device "/dev/gpio/N" or, after the interrupt mode was set,
 * the FIFO "<dir>/gpioN.irq" that stands in for it. Sets *irq for the latter. */
static int fd_gpio(int fd, int *irq)
{
    char path[PATH_LEN], prefix[PATH_LEN];
    if (fd_path(fd, path, sizeof path) < 0)
        return -1;
    *irq = 0;
    if (strncmp(path, "/dev/gpio/", 10) == 0)
        return parse_line_number(path + 10, "");
    snprintf(prefix, sizeof prefix, "%s/gpio", state_dir());
    size_t plen = strlen(prefix);
    if (strncmp(path, prefix, plen) == 0) {
        *irq = 1;
        return parse_line_number(path + plen, ".irq");
    }
    return -1;
}

static void drain(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    char buf[64];
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    while (read(fd, buf, sizeof buf) > 0)
        ;
    fcntl(fd, F_SETFL, flags);
}

/* Next step of the line's script "gpioN.seq", if any: tokens separated by white space, each
 * consumed by one read request: "0" or "1" (the level read), "e" (the read fails with EIO);
 * a level may carry "@<seconds>" (decimal), which first sets the frozen CLOCK_MONOTONIC to that
 * time. Returns 1 with *value set, -1 for "e", 0 when there is no script left. */
static int seq_next(int gpio, int *value)
{
    char path[PATH_LEN], name[64], text[4096], line[64];
    snprintf(name, sizeof name, "gpio%d.seq", gpio);
    snprintf(path, sizeof path, "%s/%s", state_dir(), name);
    if (get_file(path, text, sizeof text) < 0)
        return 0;
    char *p = text;
    while (*p == ' ' || *p == '\n' || *p == '\t')
        p++;
    if (!*p) {
        unlink(path);
        return 0;
    }
    char *token = p;
    while (*p && *p != ' ' && *p != '\n' && *p != '\t')
        p++;
    if (*p)
        *p++ = '\0';
    while (*p == ' ' || *p == '\n' || *p == '\t')
        p++;
    if (*p)
        put_file(name, p, 0);
    else
        unlink(path);
    if (token[0] == 'e')
        return -1;
    char *at = strchr(token, '@');
    if (at) {
        double t = strtod(at + 1, NULL);
        long long sec = (long long)t;
        long long nsec = (long long)((t - (double)sec) * 1e9 + 0.5);
        if (nsec >= 1000000000LL) {
            sec++;
            nsec -= 1000000000LL;
        }
        snprintf(line, sizeof line, "%lld %lld\n", sec, nsec);
        put_file("monotonic", line, 0);
    }
    *value = atoi(token) ? 1 : 0;
    return 1;
}

static int gpio_read(int gpio, int fd, int irq, int *value)
{
    char path[PATH_LEN], text[32];
    if (irq)
        drain(fd);
    int step = seq_next(gpio, value);
    if (step > 0)
        return 0;
    if (step < 0) {
        errno = EIO;
        return -1;
    }
    snprintf(path, sizeof path, "%s/gpio%d", state_dir(), gpio);
    if (get_file(path, text, sizeof text) < 0) {
        *value = 1;
        return 0;
    }
    if (strncmp(text, "err", 3) == 0) {
        errno = EIO;
        return -1;
    }
    *value = atoi(text) ? 1 : 0;
    return 0;
}

/* Interrupt mode: swap the descriptor for the line's FIFO, keeping its number and flags. */
static int gpio_irq_mode(int gpio, int fd, long mode)
{
    char name[64], path[PATH_LEN];
    snprintf(path, sizeof path, "%s/gpio%d.irq", state_dir(), gpio);
    if (mkfifo(path, 0666) < 0 && errno != EEXIST)
        return -1;
    /* The mode first: a test that sees the line armed may read it at once. */
    snprintf(name, sizeof name, "gpio%d.mode", gpio);
    char text[32];
    snprintf(text, sizeof text, "irq %ld\n", mode);
    put_file(name, text, 0);
    int status = fcntl(fd, F_GETFL), fdflags = fcntl(fd, F_GETFD);
    int fifo = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0)
        return -1;
    int ok = dup3(fifo, fd, (fdflags & FD_CLOEXEC) ? O_CLOEXEC : 0);
    close(fifo);
    if (ok < 0)
        return -1;
    fcntl(fd, F_SETFL, status & O_NONBLOCK);
    return 0;
}

/* One line of "gpio.log": the configure, write and interrupt-mode requests of every line in
 * the order they were made. */
static void log_request(int gpio, const char *what, long value, int with_value)
{
    char line[64];
    if (with_value)
        snprintf(line, sizeof line, "%d %s %ld\n", gpio, what, value);
    else
        snprintf(line, sizeof line, "%d %s\n", gpio, what);
    put_file("gpio.log", line, 1);
}

/* "gpioN.reads": how many read-level requests the line has served (each one counted after
 * it has read the level). */
static void count_read(int gpio)
{
    char name[64], path[PATH_LEN], text[32];
    long n = 0;
    snprintf(name, sizeof name, "gpio%d.reads", gpio);
    snprintf(path, sizeof path, "%s/%s", state_dir(), name);
    if (get_file(path, text, sizeof text) == 0)
        n = strtol(text, NULL, 10);
    snprintf(text, sizeof text, "%ld\n", n + 1);
    put_file(name, text, 0);
}

static int gpio_ioctl(int gpio, int fd, int irq, unsigned long request, void *arg)
{
    char name[64], text[32];
    int value;
    long mode;
    switch (request) {
    case DEVSIM_GPIO_IN:
    case DEVSIM_GPIO_OUT:
        snprintf(name, sizeof name, "gpio%d.mode", gpio);
        put_file(name, request == DEVSIM_GPIO_IN ? "in\n" : "out\n", 0);
        log_request(gpio, request == DEVSIM_GPIO_IN ? "in" : "out", 0, 0);
        return 0;
    case DEVSIM_GPIO_READ:
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        if (gpio_read(gpio, fd, irq, &value) < 0) {
            int err = errno;
            count_read(gpio);
            errno = err;
            return -1;
        }
        *(int *)arg = value;
        count_read(gpio);
        return 0;
    case DEVSIM_GPIO_WRITE:
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        snprintf(text, sizeof text, "%d\n", *(int *)arg);
        snprintf(name, sizeof name, "gpio%d.writes", gpio);
        put_file(name, text, 1);
        snprintf(name, sizeof name, "gpio%d", gpio);
        put_file(name, text, 0);
        log_request(gpio, "write", *(int *)arg, 1);
        return 0;
    default: /* DEVSIM_GPIO_IRQ_MODE: the mode comes by value or through a pointer */
        mode = (unsigned long)arg < 4096 ? (long)arg : *(int *)arg;
        if (gpio_irq_mode(gpio, fd, mode) < 0)
            return -1;
        log_request(gpio, "irq", mode, 1);
        return 0;
    }
}

static time_t rtc_now(const char *path)
{
    char text[32];
    if (get_file(path, text, sizeof text) == 0 && text[0])
        return (time_t)strtoll(text, NULL, 10);
    return time(NULL);
}

static int rtc_ioctl(const char *path, unsigned long request, struct rtc_time *rt)
{
    struct tm tm;
    char line[96];
    if (!rt) {
        errno = EFAULT;
        return -1;
    }
    if (request == RTC_RD_TIME) {
        time_t t = rtc_now(path);
        gmtime_r(&t, &tm);
        memset(rt, 0, sizeof *rt);
        rt->tm_sec = tm.tm_sec;
        rt->tm_min = tm.tm_min;
        rt->tm_hour = tm.tm_hour;
        rt->tm_mday = tm.tm_mday;
        rt->tm_mon = tm.tm_mon;
        rt->tm_year = tm.tm_year;
        rt->tm_wday = tm.tm_wday;
        rt->tm_yday = tm.tm_yday;
        return 0;
    }
    memset(&tm, 0, sizeof tm);
    tm.tm_sec = rt->tm_sec;
    tm.tm_min = rt->tm_min;
    tm.tm_hour = rt->tm_hour;
    tm.tm_mday = rt->tm_mday;
    tm.tm_mon = rt->tm_mon;
    tm.tm_year = rt->tm_year;
    snprintf(line, sizeof line, "rtc_set %04d-%02d-%02d %02d:%02d:%02d\n", rt->tm_year + 1900,
             rt->tm_mon + 1, rt->tm_mday, rt->tm_hour, rt->tm_min, rt->tm_sec);
    record_clock(line);
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) {
        int n = snprintf(line, sizeof line, "%lld\n", (long long)timegm(&tm));
        ssize_t w = write(fd, line, (size_t)n);
        (void)w;
        close(fd);
    }
    return 0;
}

int ioctl(int fd, unsigned long request, ...)
{
    static int (*next)(int, unsigned long, void *);
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    if (request == DEVSIM_GPIO_IN || request == DEVSIM_GPIO_READ || request == DEVSIM_GPIO_OUT ||
        request == DEVSIM_GPIO_WRITE || request == DEVSIM_GPIO_IRQ_MODE) {
        int irq, gpio = fd_gpio(fd, &irq);
        if (gpio >= 0)
            return gpio_ioctl(gpio, fd, irq, request, arg);
    } else if (request == RTC_RD_TIME || request == RTC_SET_TIME) {
        char path[PATH_LEN];
        if (fd_path(fd, path, sizeof path) == 0 && strncmp(path, "/dev/rtc", 8) == 0)
            return rtc_ioctl(path, request, arg);
    }
    if (!next)
        next = (int (*)(int, unsigned long, void *))real("ioctl");
    return next(fd, request, arg);
}

int settimeofday(const struct timeval *tv, const struct timezone *tz)
{
    char line[96];
    (void)tz;
    if (tv)
        snprintf(line, sizeof line, "settimeofday %lld %lld\n", (long long)tv->tv_sec,
                 (long long)tv->tv_usec);
    else
        snprintf(line, sizeof line, "settimeofday timezone\n");
    record_clock(line);
    return 0;
}

int adjtime(const struct timeval *delta, struct timeval *olddelta)
{
    char line[96];
    if (delta) {
        snprintf(line, sizeof line, "adjtime %lld %lld\n", (long long)delta->tv_sec,
                 (long long)delta->tv_usec);
        record_clock(line);
    }
    if (olddelta) {
        olddelta->tv_sec = 0;
        olddelta->tv_usec = 0;
    }
    return 0;
}

int clock_settime(clockid_t id, const struct timespec *ts)
{
    char line[96];
    snprintf(line, sizeof line, "clock_settime %d %lld %lld\n", (int)id, (long long)ts->tv_sec,
             (long long)ts->tv_nsec);
    record_clock(line);
    return 0;
}

static int record_adjtimex(struct timex *tx)
{
    char line[64];
    snprintf(line, sizeof line, "adjtimex %u\n", tx->modes);
    record_clock(line);
    return TIME_OK;
}

int adjtimex(struct timex *tx)
{
    if (tx->modes)
        return record_adjtimex(tx);
    int (*next)(struct timex *) = (int (*)(struct timex *))real("adjtimex");
    return next(tx);
}

int ntp_adjtime(struct timex *tx)
{
    return adjtimex(tx);
}

int clock_adjtime(clockid_t id, struct timex *tx)
{
    if (tx->modes)
        return record_adjtimex(tx);
    int (*next)(clockid_t, struct timex *) = (int (*)(clockid_t, struct timex *))real("clock_adjtime");
    return next(id, tx);
}

/* The wall clock as the program sees it runs the whole number of seconds in the file
 * "wall_offset" (signed) away from the host's: a step of the gateway's clock by hours, back or
 * forward, without setting any real clock. */
static long long wall_offset(void)
{
    char path[PATH_LEN], text[32];
    snprintf(path, sizeof path, "%s/wall_offset", state_dir());
    if (get_file(path, text, sizeof text) != 0)
        return 0;
    return strtoll(text, NULL, 10);
}

static int real_clock_gettime(clockid_t id, struct timespec *ts)
{
    static int (*next)(clockid_t, struct timespec *);
    if (!next)
        next = (int (*)(clockid_t, struct timespec *))real("clock_gettime");
    return next(id, ts);
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz)
{
    struct timespec now;
    if (tz)
        memset(tz, 0, sizeof(struct timezone));
    if (real_clock_gettime(CLOCK_REALTIME, &now) != 0)
        return -1;
    tv->tv_sec = now.tv_sec + (time_t)wall_offset();
    tv->tv_usec = (suseconds_t)(now.tv_nsec / 1000);
    return 0;
}

time_t time(time_t *t)
{
    struct timespec now;
    real_clock_gettime(CLOCK_REALTIME, &now);
    time_t result = now.tv_sec + (time_t)wall_offset();
    if (t)
        *t = result;
    return result;
}

/* CLOCK_MONOTONIC stands still at the time in the file "monotonic" ("<sec> <nsec>") while
 * that file exists; the test moves it forward to make time pass for the program. The wall
 * clocks carry the offset above. */
int clock_gettime(clockid_t id, struct timespec *ts)
{
    if (id == CLOCK_MONOTONIC) {
        char path[PATH_LEN], text[64];
        long long sec, nsec;
        snprintf(path, sizeof path, "%s/monotonic", state_dir());
        if (get_file(path, text, sizeof text) == 0 && sscanf(text, "%lld %lld", &sec, &nsec) == 2) {
            ts->tv_sec = (time_t)sec;
            ts->tv_nsec = (long)nsec;
            return 0;
        }
    }
    if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) {
        int rc = real_clock_gettime(id, ts);
        if (rc == 0)
            ts->tv_sec += (time_t)wall_offset();
        return rc;
    }
    return real_clock_gettime(id, ts);
}

/* The interval timer runs faster by the whole number in the file "tick_divisor" (read when
 * the program sets the timer): a program whose work is counted in timer ticks lives through
 * minutes in seconds. */
int setitimer(__itimer_which_t which, const struct itimerval *value, struct itimerval *old)
{
    static int (*next)(__itimer_which_t, const struct itimerval *, struct itimerval *);
    struct itimerval scaled;
    if (!next)
        next = (int (*)(__itimer_which_t, const struct itimerval *, struct itimerval *))real("setitimer");
    if (which == ITIMER_REAL && value) {
        char path[PATH_LEN], text[32];
        snprintf(path, sizeof path, "%s/tick_divisor", state_dir());
        long divisor = get_file(path, text, sizeof text) == 0 ? strtol(text, NULL, 10) : 1;
        if (divisor > 1 && divisor <= 1000) {
            long long v = ((long long)value->it_value.tv_sec * 1000000 + value->it_value.tv_usec) / divisor;
            long long i = ((long long)value->it_interval.tv_sec * 1000000 + value->it_interval.tv_usec) / divisor;
            if (v == 0 && (value->it_value.tv_sec || value->it_value.tv_usec))
                v = 1; /* a running timer stays running */
            if (i == 0 && (value->it_interval.tv_sec || value->it_interval.tv_usec))
                i = 1;
            scaled.it_value.tv_sec = (time_t)(v / 1000000);
            scaled.it_value.tv_usec = (suseconds_t)(v % 1000000);
            scaled.it_interval.tv_sec = (time_t)(i / 1000000);
            scaled.it_interval.tv_usec = (suseconds_t)(i % 1000000);
            value = &scaled;
        }
    }
    return next(which, value, old);
}

/* Device tools the host lacks ("/usr/bin/gpio"): an exec of an absolute path P runs the
 * stand-in "<DEVSIM_DIR>/exec<P>" instead when the test has put an executable file there;
 * the arguments (argv[0] included) are passed unchanged. Both the program's own exec calls
 * and those of the shells it starts (which inherit the preload) are covered. */
static const char *stand_in(const char *path, char *buf, size_t len)
{
    if (!path || path[0] != '/')
        return path;
    int n = snprintf(buf, len, "%s/exec%s", state_dir(), path);
    if (n < 0 || (size_t)n >= len || access(buf, X_OK) != 0)
        return path;
    return buf;
}

int execve(const char *path, char *const argv[], char *const envp[])
{
    static int (*next)(const char *, char *const[], char *const[]);
    char buf[PATH_LEN];
    if (!next)
        next = (int (*)(const char *, char *const[], char *const[]))real("execve");
    return next(stand_in(path, buf, sizeof buf), argv, envp);
}

int execv(const char *path, char *const argv[])
{
    static int (*next)(const char *, char *const[]);
    char buf[PATH_LEN];
    if (!next)
        next = (int (*)(const char *, char *const[]))real("execv");
    return next(stand_in(path, buf, sizeof buf), argv);
}

int execvp(const char *file, char *const argv[])
{
    static int (*next)(const char *, char *const[]);
    char buf[PATH_LEN];
    if (!next)
        next = (int (*)(const char *, char *const[]))real("execvp");
    return next(stand_in(file, buf, sizeof buf), argv);
}

int execvpe(const char *file, char *const argv[], char *const envp[])
{
    static int (*next)(const char *, char *const[], char *const[]);
    char buf[PATH_LEN];
    if (!next)
        next = (int (*)(const char *, char *const[], char *const[]))real("execvpe");
    return next(stand_in(file, buf, sizeof buf), argv, envp);
}
