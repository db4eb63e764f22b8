// Start-up of the daemon process: command line, PID file, daemonizing, syslog, and the
// loop with its hangup and terminate hooks.
#include "runtime/startup.h"

#include "runtime/context.h"
#include "runtime/loop.h"

#include <fcntl.h>
#include <getopt.h>
#include <libgen.h>
#include <signal.h>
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

char sentrad_pid_path_copy[PATH_MAX];

namespace {

// Copies the path with its terminating zero; a path of PATH_MAX bytes or more leaves the copy
// empty, so the crash handler skips the unlink.
void keep_pid_path()
{
    const size_t length = sentrad_pid_path.size();
    if (length >= sizeof sentrad_pid_path_copy) {
        sentrad_pid_path_copy[0] = 0; // a cut path could name somebody else's file
        return;
    }
    std::memcpy(sentrad_pid_path_copy, sentrad_pid_path.c_str(), length + 1);
}

} // namespace

// argv and envp are kept as pointers, for the re-execution after a crash; the defaults are set
// here so that options parsed later override them.
bool gpio_startup_init(int argc, char **argv, char **envp)
{
    sentrad_argc = argc;
    sentrad_argv = argv;
    sentrad_envp = envp;
    sentrad_running = false;
    try {
        // basename may modify its argument, so it works on a copy; with no argv[0] the name falls
        // back to "sentrad".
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
    // Reset so that a repeated parse starts again at argv[1].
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
            // Keeps the crash-time copy in step with the new path.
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
    // With 2 attempts, a stale file found on the first try is removed and the second try creates
    // the file.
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
        // At most 9 digits are read; text that does not parse gives 0 and is treated as stale.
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
        // kill fails with EPERM when the process exists under another user; that is reported
        // rather than removed.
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
    // A short write counts as failure.
    return write(fd, text, length) == length ? 0 : -1;
}

int gpio_process_setup(int argc, char **argv, char **envp)
{
    if (!gpio_startup_init(argc, argv, envp))
        return 1;
    switch (gpio_parse_options(argc, argv)) {
    case 1:
        return 0;
    case -1:
        return 1;
    }

    const int pid_fd = gpio_pidfile_create(sentrad_pid_path.c_str(), 2);
    // Both 0 (another instance runs) and -1 end with status 1.
    if (pid_fd <= 0)
        return 1;
    if (sentrad_daemonize)
        sys_daemonize();

    openlog(sentrad_program_name.c_str(), LOG_PID, LOG_SYSLOG);
    sys_set_log_identity(sentrad_program_name.c_str(), LOG_SYSLOG); // the fatal-signal path logs by itself
    syslog(LOG_INFO, "%s started\n", sentrad_program_name.c_str());
    // Written only after daemonizing, so the file holds the PID of the process that goes on.
    if (gpio_pidfile_write(pid_fd, static_cast<long>(getpid())) != 0) {
        syslog(LOG_ERR, "%s: Failed to write PID file %s\n", sentrad_program_name.c_str(), sentrad_pid_path.c_str());
        return 1;
    }
    close(pid_fd);
    return -1;
}

// The context is published before the hooks and signals are installed, so signal-time code never
// sees it unset; only the timer set-up reports a result.
int gpio_runtime_setup(sentrad_context *ctx)
{
    sentrad_ctx = ctx;
    sys_on_terminate = gpio_terminate;
    sys_on_hangup = gpio_hangup;
    sys_init_signals();
    sys_init_fds();
    return sys_init_timers();
}
