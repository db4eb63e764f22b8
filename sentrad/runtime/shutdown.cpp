// The end of the daemon: the orderly termination on SIGINT/SIGTERM and the self-restart
// after a crash.
#include "runtime/startup.h"

#include "config/config.h"
#include "gps/gps.h"
#include "io/io.h"
#include "modem/modem.h"
#include "nflog/nflog.h"
#include "runtime/context.h"
#include "runtime/loop.h"
#include "ubx/ubx.h"

#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// The self-restart runs in the SIGSEGV handler, after a crash that may well have been
// heap corruption: what it needs is kept outside the heap.
char exe_path[PATH_MAX];

// strerror() may translate and allocate; the plain English text is a table lookup.
const char *error_text(int err)
{
    const char *text = strerrordesc_np(err);
    return text ? text : "Unknown error";
}

} // namespace

void gpio_runtime_teardown(void)
{
    if (!sentrad_pid_path.empty())
        unlink(sentrad_pid_path.c_str());
    sentrad_pid_path.clear();
    sentrad_pid_path_copy[0] = 0;
    sys_cleanup_children();
    sys_cleanup_timers();
    sys_cleanup_fds();
}

void gpio_terminate(void)
{
    sentrad_terminating = true;
    syslog(LOG_INFO, "%s terminating\n", sentrad_program_name.c_str());
    gpio_watchdog_stop();
    sentrad_context *ctx = sentrad_ctx;
    if (ctx) {
        gpio_modem_teardown(ctx);
        gpio_gps_teardown(ctx);
        gpio_ubx_teardown(ctx);
        gpio_nflog_teardown(ctx);
    }
    gpio_runtime_teardown();
    if (ctx) {
        gpio_config_teardown(ctx);
        gpio_io_teardown(ctx);
    }
    closelog();
}

// Runs inside the SIGSEGV handler, so async-signal-safe calls only: no syslog(), no
// malloc() (opendir, realpath, formatted printing), whose locks the crash may hold.
void gpio_self_restart(void)
{
    sentrad_terminating = true; // the worker is stopped below, not to be restarted
    if (sentrad_pid_path_copy[0])
        unlink(sentrad_pid_path_copy);
    sentrad_pid_path_copy[0] = 0;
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
