/* devsim: the device simulator preloaded into programs under system test (LD_PRELOAD=libdevsim.so).
 *
 * It stands in for the gateway's GPIO character devices and its clocks, with all state in plain
 * files under DEVSIM_DIR (environment; default "/var/devsim") that the test reads and writes:
 *
 * GPIO line N exists when the file "/dev/gpio/N" exists (the test creates it). The driver's
 * requests on a descriptor of that file are served here:
 *   0x4700      configure as input      -> "gpioN.mode" holds "in"
 *   0x4702      configure as output     -> "gpioN.mode" holds "out"
 *   0x80044701  read level (int *)      <- "gpioN" holds "0" or "1" (missing: 1, the idle level of
 *                                          the active-low lines); "err" makes the request fail EIO;
 *                                          "gpioN.reads" counts the requests served (each counted
 *                                          after it has read the level, failed ones too);
 *                                          a script "gpioN.seq" goes first: each read takes its
 *                                          next token, "0"/"1" (optionally "@<sec>", which first
 *                                          sets the frozen CLOCK_MONOTONIC below) or "e" (EIO);
 *                                          the file is removed once used up
 *   0x40044703  write level (int *)     -> appends "%d\n" to "gpioN.writes" and stores it in "gpioN"
 *   0x80044704  set interrupt mode      -> "gpioN.mode" holds "irq <mode>"; the descriptor is
 *               (mode by value or int *)   replaced (same number, same flags) by the FIFO
 *                                          "gpioN.irq": a byte the test writes there makes it
 *                                          readable; the next read-level request drains it.
 * Every configure, write and interrupt-mode request is also appended, in the order made, to
 * "gpio.log": "N in", "N out", "N write <value>", "N irq <mode>" (reads are only counted).
 *
 * Clocks are never set: each request is appended as one line to "clock.log" and reported as done.
 *   settimeofday(tv)         "settimeofday <sec> <usec>"
 *   adjtime(delta)           "adjtime <sec> <usec>"     (the old delta reads as 0)
 *   clock_settime(id, ts)    "clock_settime <id> <sec> <nsec>"
 *   adjtimex/ntp_adjtime/clock_adjtime with modes != 0   "adjtimex <modes>" (read-only calls pass)
 *   RTC_SET_TIME on "/dev/rtc*"   "rtc_set <YYYY-MM-DD HH:MM:SS>"; the RTC file then holds the
 *                                 epoch seconds of that time
 *   RTC_RD_TIME  on "/dev/rtc*"   the RTC file's epoch seconds (empty: the current time), as UTC
 * The RTC exists when the test creates the file "/dev/rtc" (or "/dev/rtcN").
 *
 * Time as the program sees it, under the test's control:
 *   clock_gettime(CLOCK_MONOTONIC)   while the file "monotonic" exists ("<sec> <nsec>") the clock
 *                                    stands still at that time; the test moves it (a button held
 *                                    62 s takes no 62 s). Other clocks are untouched.
 *   wall clock                       clock_gettime(CLOCK_REALTIME[_COARSE]), gettimeofday and
 *                                    time run the signed whole seconds of the file "wall_offset"
 *                                    away from the host's clock (missing: 0): the test steps the
 *                                    program's clock back or forward without setting one.
 *   setitimer(ITIMER_REAL)           with the file "tick_divisor" holding k (2..1000) when the
 *                                    program sets the timer, its value and interval are divided
 *                                    by k: work counted in timer ticks runs k times faster.
 *
 * Device tools (execve, execv, execvp, execvpe): an exec of an absolute path P runs
 * "<DEVSIM_DIR>/exec<P>" instead when that file exists and is executable (for instance a
 * stand-in "exec/usr/bin/gpio" that records its calls); argv is passed unchanged.
 *
 * Everything else passes to the C library unchanged. Descriptors are recognised through their
 * "/proc/self/fd" link, so no open or close needs intercepting.
 */
#ifndef DEVSIM_H
#define DEVSIM_H

#define DEVSIM_GPIO_IN        0x4700UL
#define DEVSIM_GPIO_READ      0x80044701UL
#define DEVSIM_GPIO_OUT       0x4702UL
#define DEVSIM_GPIO_WRITE     0x40044703UL
#define DEVSIM_GPIO_IRQ_MODE  0x80044704UL

#endif
