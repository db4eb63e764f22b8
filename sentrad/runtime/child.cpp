// The child runner: single-instance children per owner, several at once, fire and forget.
#include "runtime/child.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// One child of the multi runner, from its start to its exit report.
struct multi_run {
    child_owner *owner;
    pid_t pid;
    int output_fd; // -1 without a pipe
    child_completion completion;
};

// The words of a command run without shell: split at blanks and tabs, no quoting.
std::vector<std::string> split_words(const char *command)
{
    std::vector<std::string> words;
    std::string word;
    for (const char *p = command;; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\0') {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
            if (*p == '\0')
                break;
        } else {
            word.push_back(*p);
        }
    }
    return words;
}

// Runs in the child: standard output onto the pipe, then exec. Never returns.
[[noreturn]] void gpio_exec_child(const char *command, int use_shell, int output_write)
{
    if (output_write >= 0) {
        if (output_write != STDOUT_FILENO) {
            dup2(output_write, STDOUT_FILENO);
            close(output_write);
        } else {
            fcntl(STDOUT_FILENO, F_SETFD, 0);
        }
    }
    // The daemon ignores SIGPIPE; a script's pipelines need the default back.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (use_shell) {
        execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
    } else {
        try {
            std::vector<std::string> words = split_words(command);
            std::vector<char *> argv;
            for (std::string &w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            if (argv[0])
                execvp(argv[0], argv.data());
            else
                errno = ENOENT;
        } catch (const std::bad_alloc &) {
            syslog(LOG_ERR, "Out of memory: %s\n", "gpio_exec_child");
            _exit(1);
        }
    }
    syslog(LOG_ERR, "child '%s' failed: %m\n", command);
    _exit(1); // not exit(): the daemon's stdio buffers must not be flushed twice
}

// Fork a child for command. Returns its pid (output_read: read end of its standard
// output, -1 when not caught) or -10.
pid_t start_child(const char *command, int use_shell, bool catch_output, int *output_read)
{
    int out[2] = {-1, -1};
    if (catch_output && pipe2(out, O_CLOEXEC) < 0) {
        syslog(LOG_ERR, "Failed to create pipe. Cannot catch output of child '%s'\n", command);
        out[0] = out[1] = -1;
    }
    pid_t pid = sys_fork();
    if (pid < 0) {
        syslog(LOG_ERR, "Failed to create child process '%s': %m\n", command);
        if (out[0] >= 0) {
            close(out[0]);
            close(out[1]);
        }
        return SYS_ERR_FORK;
    }
    if (pid == 0) {
        if (out[0] >= 0)
            close(out[0]);
        gpio_exec_child(command, use_shell, out[1]);
    }
    if (out[1] >= 0)
        close(out[1]);
    *output_read = out[0];
    return pid;
}

void single_exit(void *data, pid_t, int, int status)
{
    child_owner *owner = static_cast<child_owner *>(data);
    owner->running = false;
    owner->pid = 0;
    // The callback may start the owner's next child, which brings its own output_fd:
    // close only the one that belonged to the child that ended.
    int fd = owner->output_fd;
    if (owner->exit_callback)
        owner->exit_callback(status, owner, 0);
    if (fd > 0)
        close(fd);
    if (owner->output_fd == fd)
        owner->output_fd = -1;
}

void multi_exit(void *data, pid_t, int, int status)
{
    std::unique_ptr<multi_run> run(static_cast<multi_run *>(data));
    child_owner *owner = run->owner;
    // The owner may also have a single-instance child with its own output: lend the
    // slot for the completion only.
    int saved = owner->output_fd;
    owner->output_fd = run->output_fd;
    if (run->completion)
        run->completion(status, owner, run->output_fd);
    if (run->output_fd >= 0)
        close(run->output_fd);
    if (owner->output_fd == run->output_fd)
        owner->output_fd = saved;
}

} // namespace

int exec_single(child_owner *owner, const char *command, int use_shell)
{
    if (!command)
        return 0;
    if (owner->running) {
        if (kill(owner->pid, 0) < 0 && errno == ESRCH) {
            // Reaped without its handler: forget it.
            owner->running = false;
            owner->pid = 0;
            if (owner->output_fd > 0)
                close(owner->output_fd);
            owner->output_fd = -1;
        } else {
            syslog(LOG_WARNING, "Child already running, cannot start '%s'\n", command);
            return SYS_ERR_RUNNING;
        }
    }
    int output = -1;
    pid_t pid = start_child(command, use_shell, true, &output);
    if (pid < 0)
        return SYS_ERR_FORK;
    owner->running = true;
    owner->pid = pid;
    if (output >= 0)
        owner->output_fd = output;
    sys_watch_child(pid, single_exit, owner);
    return 0;
}

int gpio_exec_multi(child_owner *owner, const char *command, int use_shell, child_completion completion)
{
    if (!command)
        return 0;
    int output = -1;
    pid_t pid = start_child(command, use_shell, true, &output);
    if (pid < 0)
        return SYS_ERR_FORK;
    multi_run *run = new (std::nothrow) multi_run{owner, pid, output, completion};
    if (!run) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_exec_multi");
        if (output >= 0)
            close(output);
        return SYS_ERR_NOMEM;
    }
    if (sys_watch_child(pid, multi_exit, run) < 0) {
        // Nobody will report this child: do not keep its record and pipe for ever.
        if (output >= 0)
            close(output);
        delete run;
    }
    return 0;
}

int exec_detached(const char *command, int use_shell)
{
    if (!command)
        return 0;
    int unused = -1;
    return start_child(command, use_shell, false, &unused) < 0 ? SYS_ERR_FORK : 0;
}
