/* devsim_probe: talks to GPIO lines and clocks the way the daemons do, printing what it sees,
 * so that the sandbox's own tests can check the device simulator.
 *   devsim_probe read N             configure N as input, print "level <v>" (or "error <errno>")
 *   devsim_probe write N V...       configure N as output, write each V
 *   devsim_probe irq N              interrupt mode 6, print "armed", wait up to 5 s for the line
 *                                   to become readable, print "irq <level>", then "quiet" or "busy"
 *   devsim_probe clock              set the clocks once each way and the RTC, print "rtc <epoch>"
 *   devsim_probe reads N K          configure N as input, read it K times, printing each result
 *                                   and then the monotonic time ("mono <sec> <nsec>")
 *   devsim_probe mono               print the monotonic time
 *   devsim_probe ticks MS           run a 250 ms interval timer for MS milliseconds of real time,
 *                                   print "ticks <count>"
 */
#define _GNU_SOURCE
#include "devsim.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/rtc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int open_line(const char *n, int flags)
{
    char path[64];
    snprintf(path, sizeof path, "/dev/gpio/%s", n);
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        printf("open error %d\n", errno);
        exit(2);
    }
    return fd;
}

static int readable(int fd, int seconds)
{
    fd_set set;
    struct timeval tv = {seconds, 0};
    FD_ZERO(&set);
    FD_SET(fd, &set);
    return select(fd + 1, &set, NULL, NULL, &tv) > 0;
}

static void print_level(int fd)
{
    int value = -1;
    if (ioctl(fd, DEVSIM_GPIO_READ, &value) < 0)
        printf("error %d\n", errno);
    else
        printf("level %d\n", value);
}

static void print_mono(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    printf("mono %lld %ld\n", (long long)ts.tv_sec, ts.tv_nsec);
}

static volatile sig_atomic_t ticks;

static void on_alarm(int sig)
{
    (void)sig;
    ticks++;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc >= 3 && strcmp(argv[1], "read") == 0) {
        int fd = open_line(argv[2], O_RDONLY);
        ioctl(fd, DEVSIM_GPIO_IN);
        print_level(fd);
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "write") == 0) {
        int fd = open_line(argv[2], O_WRONLY);
        ioctl(fd, DEVSIM_GPIO_OUT);
        for (int i = 3; i < argc; i++) {
            int value = atoi(argv[i]);
            ioctl(fd, DEVSIM_GPIO_WRITE, &value);
        }
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "irq") == 0) {
        int fd = open_line(argv[2], O_RDONLY | O_NONBLOCK);
        int mode = 6;
        if (ioctl(fd, DEVSIM_GPIO_IRQ_MODE, &mode) < 0) {
            printf("irq error %d\n", errno);
            return 1;
        }
        printf("armed\n");
        if (!readable(fd, 5)) {
            printf("timeout\n");
            return 1;
        }
        printf("irq ");
        print_level(fd);
        printf(readable(fd, 0) ? "busy\n" : "quiet\n");
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "clock") == 0) {
        struct timeval tv = {1234567890, 0}, delta = {-3, -500000}, old;
        struct timespec ts = {5, 6};
        settimeofday(&tv, NULL);
        adjtime(&delta, &old);
        clock_settime(CLOCK_REALTIME, &ts);
        int fd = open("/dev/rtc", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            printf("rtc open error %d\n", errno);
            return 1;
        }
        struct rtc_time rt;
        memset(&rt, 0, sizeof rt);
        if (ioctl(fd, RTC_RD_TIME, &rt) < 0) {
            printf("rtc read error %d\n", errno);
            return 1;
        }
        struct tm tm = {.tm_sec = rt.tm_sec, .tm_min = rt.tm_min, .tm_hour = rt.tm_hour,
                        .tm_mday = rt.tm_mday, .tm_mon = rt.tm_mon, .tm_year = rt.tm_year};
        printf("rtc %lld\n", (long long)timegm(&tm));
        struct rtc_time set = {.tm_sec = 6, .tm_min = 5, .tm_hour = 4, .tm_mday = 3, .tm_mon = 1,
                               .tm_year = 124};
        if (ioctl(fd, RTC_SET_TIME, &set) < 0)
            printf("rtc set error %d\n", errno);
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "reads") == 0) {
        int fd = open_line(argv[2], O_RDONLY);
        ioctl(fd, DEVSIM_GPIO_IN);
        for (int i = atoi(argv[3]); i > 0; i--) {
            print_level(fd);
            print_mono();
        }
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "mono") == 0) {
        print_mono();
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "ticks") == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_alarm;
        sigaction(SIGALRM, &sa, NULL);
        struct itimerval tv = {{0, 250000}, {0, 250000}};
        setitimer(ITIMER_REAL, &tv, NULL);
        struct timespec end, now;
        clock_gettime(CLOCK_REALTIME, &end);
        long long stop = (long long)end.tv_sec * 1000 + end.tv_nsec / 1000000 + atoi(argv[2]);
        do {
            struct timespec nap = {0, 5000000};
            nanosleep(&nap, NULL);
            clock_gettime(CLOCK_REALTIME, &now);
        } while ((long long)now.tv_sec * 1000 + now.tv_nsec / 1000000 < stop);
        printf("ticks %d\n", (int)ticks);
        return 0;
    }
    fprintf(stderr, "usage: devsim_probe read|write|irq|reads N [V...|K] | clock | mono | ticks MS\n");
    return 2;
}
