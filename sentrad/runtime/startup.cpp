#include "runtime/startup.h"

#include "config/config.h"
#include "gps/gps.h"
#include "io/io.h"
#include "io/pic_link.h"
#include "modem/modem.h"
#include "runtime/child.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <libgen.h>
#include <netinet/in.h>
#include <signal.h>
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
    if (ctx) {
        modem_record &modem1 = ctx->modems[0];
        if (!modem1.ppp_start && modem1.wan_start) {
            unlink("/var/lock/ppp0");
            gpio_output_refresh(&ctx->status);
            exec_detached("/etc/init.d/S45wan.sh stop", 1);
        }
    }
    gpio_sms_socket_close();
    if (ctx)
        close_gps_outputs(ctx->gps);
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

void gpio_self_restart(void)
{
    sentrad_terminating = true; // the worker is stopped below, not to be restarted
    remove_pid_file();
    closelog();
    sys_cleanup_children();
    sys_cleanup_timers();
    sys_cleanup_fds();

    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/", static_cast<int>(getpid()));
    DIR *dir = opendir(path);
    if (!dir) {
        syslog(LOG_ERR, "opendir: %m\n");
        return;
    }
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own)
            close(fd);
    }
    closedir(dir);

    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(getpid()));
    static char exe[PATH_MAX];
    if (!realpath(path, exe)) {
        syslog(LOG_DEBUG, "realpath: %m\n");
        return;
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    syslog(LOG_DEBUG, "Restarting: %s\n", exe);
    execve(exe, sentrad_argv, sentrad_envp);
    syslog(LOG_DEBUG, "execve: %m\n");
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
