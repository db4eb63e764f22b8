// The child runner: single-instance children per owner, several at once, fire and forget.
#include "runtime/child.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// The standard output of one running child: the pipe that the runner reads from the loop
// and the memory file that keeps its first CHILD_OUTPUT_MAX bytes for the owner.
struct capture {
    int pipe = -1;         // read end, watched by the loop; -1 once at its end
    int kept = -1;         // memory file (the owner's output_fd); -1 when not caught
    dev_t dev = 0;         // the memory file's identity: an owner may close the
    ino_t ino = 0;         // descriptor itself, and its number be reused
    std::size_t size = 0;  // bytes kept
    bool discarding = false;
    std::string command;   // for the log line
};

// One child of the single or multi runner, from its start to its exit report.
struct child_run {
    child_owner *owner = nullptr;
    child_completion completion = nullptr; // multi runner only
    capture output;
};

// At most this many reads of a pipe per loop pass: a child that prints without pause
// must not keep the loop from everything else.
constexpr int reads_per_pass = 16;
// After the exit the pipe holds what the child printed last (a pipe's worth); more can
// come only from a background process that inherited it.
constexpr int reads_at_exit = 256;

// The command as it may appear in a log line: control bytes shown as '?'.
std::string printable(const char *command)
{
    std::string text(command, strnlen(command, 1500));
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text;
}

bool is_kept_file(const capture &out, int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == out.dev && st.st_ino == out.ino;
}

// Reads what the pipe holds, at most max_reads times, keeping what fits. False at the
// pipe's end (or a read error): nothing more will come.
bool read_pipe(capture &out, int max_reads)
{
    char buffer[4096];
    for (int i = 0; i < max_reads; ++i) {
        const ssize_t n = read(out.pipe, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;
        std::size_t keep = std::min(static_cast<std::size_t>(n), CHILD_OUTPUT_MAX - out.size);
        if (keep > 0) {
            const ssize_t written = pwrite(out.kept, buffer, keep, static_cast<off_t>(out.size));
            keep = written > 0 ? static_cast<std::size_t>(written) : 0;
            out.size += keep;
        }
        if (keep < static_cast<std::size_t>(n) && !out.discarding) {
            out.discarding = true;
            syslog(LOG_WARNING, "Output of child '%s': %zu bytes kept, the rest is discarded\n",
                   out.command.c_str(), out.size);
        }
    }
    return true;
}

void stop_reading(capture &out)
{
    if (out.pipe < 0)
        return;
    sys_remove_fd(out.pipe);
    close(out.pipe);
    out.pipe = -1;
}

void pipe_readable(int, void *data)
{
    capture &out = static_cast<child_run *>(data)->output;
    if (!read_pipe(out, reads_per_pass))
        stop_reading(out);
}

// At the child's exit: the rest of its output, then the pipe is done with.
void finish_reading(capture &out)
{
    if (out.pipe >= 0)
        read_pipe(out, reads_at_exit);
    stop_reading(out);
}

// A pipe for the child's standard output and the memory file that keeps it; false (with
// nothing open) when either cannot be made.
bool make_capture(capture &out, int ends[2], const char *command)
{
    if (pipe2(ends, O_CLOEXEC) < 0) {
        ends[0] = ends[1] = -1;
        return false;
    }
    out.kept = memfd_create("child-output", MFD_CLOEXEC);
    struct stat st;
    if (out.kept < 0 || fstat(out.kept, &st) < 0) {
        if (out.kept >= 0)
            close(out.kept);
        out.kept = -1;
        close(ends[0]);
        close(ends[1]);
        ends[0] = ends[1] = -1;
        return false;
    }
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    try {
        out.command = printable(command);
    } catch (const std::bad_alloc &) {
        // the log line then names no command
    }
    return true;
}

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

// Fork a child for command. With `run` its standard output is caught (run->output, the
// pipe watched by the loop with run as data). Returns its pid or -10.
pid_t start_child(const char *command, int use_shell, child_run *run)
{
    int out[2] = {-1, -1};
    if (run && !make_capture(run->output, out, command))
        syslog(LOG_ERR, "Failed to create pipe. Cannot catch output of child '%s'\n", command);
    pid_t pid = sys_fork();
    if (pid < 0) {
        syslog(LOG_ERR, "Failed to create child process '%s': %m\n", command);
        if (out[0] >= 0) {
            close(out[0]);
            close(out[1]);
            close(run->output.kept);
            run->output.kept = -1;
        }
        return SYS_ERR_FORK;
    }
    if (pid == 0) {
        if (out[0] >= 0)
            close(out[0]);
        gpio_exec_child(command, use_shell, out[1]);
    }
    if (out[0] >= 0) {
        close(out[1]);
        fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
        if (sys_add_fd(out[0], pipe_readable, run) == 0) {
            run->output.pipe = out[0];
        } else {
            // Unread, the pipe would fill and stop the child for ever: without a reader
            // its writes fail instead.
            syslog(LOG_ERR, "Cannot read output of child '%s'\n", command);
            close(out[0]);
        }
    }
    return pid;
}

void single_exit(void *data, pid_t, int, int status)
{
    std::unique_ptr<child_run> run(static_cast<child_run *>(data));
    child_owner *owner = run->owner;
    capture &out = run->output;
    finish_reading(out);
    owner->running = false;
    owner->pid = 0;
    // The callback may close the output itself, and may start the owner's next child,
    // which brings its own output_fd (perhaps under the same number): close only the
    // memory file that belonged to the child that ended.
    if (owner->exit_callback)
        owner->exit_callback(status, owner, 0);
    if (is_kept_file(out, out.kept)) {
        close(out.kept);
        if (owner->output_fd == out.kept)
            owner->output_fd = -1;
    }
}

void multi_exit(void *data, pid_t, int, int status)
{
    std::unique_ptr<child_run> run(static_cast<child_run *>(data));
    child_owner *owner = run->owner;
    capture &out = run->output;
    finish_reading(out);
    // The owner may also have a single-instance child with its own output: lend the
    // slot for the completion only.
    int saved = owner->output_fd;
    owner->output_fd = out.kept;
    if (run->completion)
        run->completion(status, owner, out.kept);
    const bool ours = is_kept_file(out, out.kept);
    if (ours)
        close(out.kept);
    if (owner->output_fd == out.kept)
        owner->output_fd = saved;
}

// A run record for a caught child; null (logged) when there is no memory for it.
child_run *new_run(child_owner *owner, child_completion completion, const char *function)
{
    child_run *run = new (std::nothrow) child_run;
    if (!run) {
        syslog(LOG_ERR, "Out of memory: %s\n", function);
        return nullptr;
    }
    run->owner = owner;
    run->completion = completion;
    return run;
}

// Nobody will report this child: its output is read no more.
void forget_run(child_run *run)
{
    stop_reading(run->output);
    delete run;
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
    child_run *run = new_run(owner, nullptr, "exec_single");
    if (!run)
        return SYS_ERR_NOMEM;
    pid_t pid = start_child(command, use_shell, run);
    if (pid < 0) {
        delete run;
        return SYS_ERR_FORK;
    }
    owner->running = true;
    owner->pid = pid;
    if (run->output.kept >= 0)
        owner->output_fd = run->output.kept;
    if (sys_watch_child(pid, single_exit, run) < 0)
        forget_run(run); // the owner keeps the memory file; the next start closes it
    return 0;
}

int gpio_exec_multi(child_owner *owner, const char *command, int use_shell, child_completion completion)
{
    if (!command)
        return 0;
    child_run *run = new_run(owner, completion, "gpio_exec_multi");
    if (!run)
        return SYS_ERR_NOMEM;
    pid_t pid = start_child(command, use_shell, run);
    if (pid < 0) {
        delete run;
        return SYS_ERR_FORK;
    }
    if (sys_watch_child(pid, multi_exit, run) < 0) {
        // Nobody will report this child: do not keep its record and output for ever.
        if (run->output.kept >= 0)
            close(run->output.kept);
        forget_run(run);
    }
    return 0;
}

int exec_detached(const char *command, int use_shell)
{
    if (!command)
        return 0;
    return start_child(command, use_shell, nullptr) < 0 ? SYS_ERR_FORK : 0;
}
