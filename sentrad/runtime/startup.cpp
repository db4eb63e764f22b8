#include "runtime/startup.h"

#include "config/config.h"
#include "gps/gps.h"
#include "io/io.h"
#include "io/pic_link.h"
#include "modem/modem.h"
#include "nflog/nflog.h"
#include "runtime/child.h"
#include "runtime/context.h"
#include "runtime/loop.h"
#include "ubx/ubx.h"

#include <fcntl.h>
#include <getopt.h>
#include <libgen.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

int sentrad_argc = 0;
char **sentrad_argv = nullptr;
char **sentrad_envp = nullptr;
std::string sentrad_pid_path;
bool sentrad_daemonize = true;

namespace {

// What the self-restart needs, kept outside the heap: it runs in the SIGSEGV handler,
// after a crash that may well have been heap corruption.
char pid_path_copy[PATH_MAX]; // "" once removed, or when the path does not fit
char exe_path[PATH_MAX];

void keep_pid_path()
{
    const size_t length = sentrad_pid_path.size();
    if (length >= sizeof pid_path_copy) {
        pid_path_copy[0] = 0; // a cut path could name somebody else's file
        return;
    }
    std::memcpy(pid_path_copy, sentrad_pid_path.c_str(), length + 1);
}

} // namespace

bool gpio_startup_init(int argc, char **argv, char **envp)
{
    sentrad_argc = argc;
    sentrad_argv = argv;
    sentrad_envp = envp;
    sentrad_running = false;
    try {
        std::string copy = argc > 0 && argv[0] ? argv[0] : "sentrad";
        sentrad_program_name = basename(copy.data());
        sentrad_pid_path = "/var/run/" + sentrad_program_name + ".pid";
        sentrad_config_path = "/etc/tessaro.conf";
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "Out of memory: %s\n", "main");
        return false;
    }
    keep_pid_path();
    return true;
}

void gpio_print_usage(void)
{
    const char *name = sentrad_program_name.c_str();
    std::fprintf(stderr, "%s: [-f] [-c config] [-p pid_file]\n", name);
    std::fprintf(stderr, "\t-c config      use this config file (default: /etc/tessaro.conf)\n");
    std::fprintf(stderr, "\t-f             do not daemonize\n");
    std::fprintf(stderr, "\t-h             show this help\n");
    std::fprintf(stderr, "\t-p pid_file    use this pid file (default: /var/run/%s)\n", name);
}

int gpio_parse_options(int argc, char **argv)
{
    optind = 1;
    int option;
    while ((option = getopt(argc, argv, "c:fhp:")) != -1) {
        switch (option) {
        case 'c':
            sentrad_config_path = optarg;
            break;
        case 'f':
            sentrad_daemonize = false;
            break;
        case 'h':
            gpio_print_usage();
            return 1;
        case 'p':
            sentrad_pid_path = optarg;
            keep_pid_path();
            break;
        default:
            gpio_print_usage();
            return -1;
        }
    }
    return 0;
}

int gpio_pidfile_create(const char *path, int attempts)
{
    for (; attempts > 0; --attempts) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST) {
            std::fprintf(stderr, "PID file %s: %m\n", path);
            return -1;
        }
        const int old = open(path, O_RDONLY | O_CLOEXEC);
        if (old < 0) {
            if (errno == ENOENT)
                continue; // removed meanwhile
            std::fprintf(stderr, "Cannot read existing PID file %s: %m\n", path);
            return -1;
        }
        char text[10];
        const ssize_t length = read(old, text, sizeof text - 1);
        const int saved = errno;
        close(old);
        if (length < 0) {
            errno = saved;
            std::fprintf(stderr, "Reading existing PID file failed: %m\n");
            return -1;
        }
        text[length] = 0;
        const int pid = std::atoi(text);
        // kill(0, 0) or kill(-1, 0) would ask about process groups, not a daemon
        if (pid > 0 && kill(pid, 0) == 0) {
            std::fprintf(stderr, "%s already running with PID %d\n", sentrad_program_name.c_str(), pid);
            return 0;
        }
        if (pid > 0 && errno != ESRCH) {
            std::fprintf(stderr, "PID file %s: %m\n", path);
            return -1;
        }
        std::fprintf(stderr, "Removing stale PID file %s\n", path);
        unlink(path);
    }
    return -1;
}

int gpio_pidfile_write(int fd, long pid)
{
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%ld", pid);
    return write(fd, text, length) == length ? 0 : -1;
}

void gpio_hangup(void)
{
    if (!sentrad_ctx)
        return;
    for (auto &modem : sentrad_ctx->modems)
        if (modem.owner.pid > 0)
            kill(modem.owner.pid, SIGHUP);
}

namespace {

void remove_pid_file()
{
    if (!sentrad_pid_path.empty())
        unlink(sentrad_pid_path.c_str());
    sentrad_pid_path.clear();
    pid_path_copy[0] = 0;
}

// strerror() may translate and allocate; the plain English text is a table lookup.
const char *error_text(int err)
{
    const char *text = strerrordesc_np(err);
    return text ? text : "Unknown error";
}

// Sockets are closed with SO_REUSEADDR so that a restarted daemon can bind at once.
void close_gps_outputs(gps_service &gps)
{
    for (auto *list : {&gps.targets, &gps.servers}) {
        for (auto &target : *list) {
            if (target.fd > 0 && (target.flags & (GPS_TARGET_UDP | GPS_TARGET_TCP))) {
                const int on = 1;
                if (setsockopt(target.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
                    syslog(LOG_INFO, "setsockopt failed: %m\n");
            }
        }
    }
    gpio_gps_shutdown(&gps);
}

// SIGUSR2: list the connections, then have every UDP, serial and file output reopened
// and every established TCP connection (state 4) dropped (state 5).
void reopen_outputs(gps_service &gps)
{
    gpio_gps_list_connections(&gps, 0);
    for (auto &target : gps.targets) {
        if (target.flags & (GPS_TARGET_UDP | GPS_TARGET_SERIAL | GPS_TARGET_FILE))
            gpio_gps_target_close(&target);
        else if ((target.flags & GPS_TARGET_TCP) && target.state == 4)
            target.state = 5;
    }
}

} // namespace

void gpio_terminate(void)
{
    sentrad_terminating = true;
    syslog(LOG_INFO, "%s terminating\n", sentrad_program_name.c_str());
    serial_set_wdog(0);
    sentrad_context *ctx = sentrad_ctx;
    if (ctx)
        gpio_wan_terminate(ctx);
    if (ctx) {
        gpio_sms_shutdown(ctx);
        close_gps_outputs(ctx->gps);
        gpio_ubx_shutdown(&ctx->gps);
        gpio_nflog_stop(ctx);
    }
    remove_pid_file();
    sys_cleanup_children();
    sys_cleanup_timers();
    sys_cleanup_fds();
    if (ctx) {
        gpio_init_list(ctx->reset_button.actions);
        gpio_init_list(ctx->mode_button.actions);
        gpio_init_list(ctx->sms_commands);
        ctx->catch_all.reset();
        gpio_io_shutdown(ctx);
    }
    closelog();
}

// Runs inside the SIGSEGV handler, so async-signal-safe calls only: no syslog(), no
// malloc() (opendir, realpath, formatted printing), whose locks the crash may hold.
void gpio_self_restart(void)
{
    sentrad_terminating = true; // the worker is stopped below, not to be restarted
    if (pid_path_copy[0])
        unlink(pid_path_copy);
    pid_path_copy[0] = 0;
    sys_cleanup_from_handler();

    // Everything above the standard streams goes, syslog's socket included: the new
    // program opens what it needs (most of it is close-on-exec anyway).
    if (close_range(3, ~0U, 0) < 0) {
        rlimit limit{};
        const rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? limit.rlim_cur : 65536;
        for (rlim_t fd = 3; fd < top; ++fd)
            close(static_cast<int>(fd));
    }

    // The kernel's name of the running program is already absolute and resolved.
    const ssize_t length = readlink("/proc/self/exe", exe_path, sizeof exe_path - 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof exe_path - 1) {
        sys_log_from_handler(LOG_DEBUG, "realpath: ", error_text(length < 0 ? errno : ENAMETOOLONG), "\n");
        return;
    }
    exe_path[length] = 0;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    sys_log_from_handler(LOG_DEBUG, "Restarting: ", exe_path, "\n");
    execve(exe_path, sentrad_argv, sentrad_envp);
    sys_log_from_handler(LOG_DEBUG, "execve: ", error_text(errno), "\n");
}

void gpio_signal_hook(void *data, int signal)
{
    auto *ctx = static_cast<sentrad_context *>(data);
    switch (signal) {
    case SIGUSR1:
        syslog(LOG_INFO, "Schedule reparsing of config file\n");
        gpio_schedule_config_reread(ctx, 1);
        break;
    case SIGUSR2:
        reopen_outputs(ctx->gps);
        break;
    case SIGSEGV:
        gpio_self_restart();
        break;
    default:
        break;
    }
}

void gpio_start_timers(sentrad_context *ctx)
{
    if (ctx->power.fd > 0)
        sys_timer_create(1, 2, gpio_output_refresh, &ctx->power);
    if (ctx->status.fd > 0)
        sys_timer_create(1, 2, gpio_output_refresh, &ctx->status);
    if (ctx->reset_button.fd > 0)
        sys_timer_create(1, 1, gpio_button_poll, &ctx->reset_button);
    if (ctx->mode_button.fd > 0)
        sys_timer_create(1, 1, gpio_button_poll, &ctx->mode_button);
    if (ctx->watchdog.start)
        sys_timer_create(1, 60, gpio_watchdog_feed, ctx);
    if (ctx->ignition.fd > 0)
        sys_timer_create(1, 2, gpio_ignition_poll, &ctx->ignition);
    for (auto &input : ctx->inputs)
        sys_timer_create(1, 1, gpio_input_poll, &input);
    sys_timer_create(4, 4, gpio_gptxt_tick, ctx);
}

void gpio_modems_power_on(sentrad_context *ctx)
{
    auto power = [](modem_record &modem, child_exit_callback next) {
        char command[48];
        std::snprintf(command, sizeof command, "/usr/bin/gpio %d 1", modem.disable);
        modem.owner.exit_callback = next;
        exec_single(&modem.owner, command, 0);
    };
    for (auto &modem : ctx->modems)
        if (modem.ppp_start && !modem.name.empty())
            power(modem, gpio_modem_bringup_exit);
    modem_record &modem1 = ctx->modems[0];
    if (!modem1.ppp_start && modem1.wan_start && !modem1.name.empty())
        power(modem1, gpio_wan_startup_exit);
}
