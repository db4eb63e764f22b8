// In-band control lines from socket outputs: TSCTL commands and their replies, SHELL
// lines and the digital output.
#include "gps/inband.h"

#include "admin/admin_commands.h"
#include "admin/admin_line.h"
#include "admin/admin_request.h"
#include "gps/gps_types.h"
#include "gps/gptxt.h"
#include "gps/gptxt_items.h"
#include "gps/output_reader.h"
#include "gps/servers.h"
#include "gps/timesync.h"
#include "gps/targets.h"
#include "runtime/loop.h"
#include "strtools.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr const char *default_shell_script = "/etc/scripts.d/shell.sh";
constexpr std::size_t shell_command_max = 254;
constexpr std::size_t reply_read_max = 114;
constexpr std::size_t reply_piece_max = 64;

std::string shell_script = default_shell_script;

// Runs the handler of an admin command at once (not from a timer): the digital output
// switches before the next line from the same output is read.
void run_now(sentrad_context *ctx, const char *name)
{
    const admin_command *entry = gpio_adminsock_lookup(name);
    if (!entry || !entry->handler) {
        syslog(LOG_ERR, "OUTPUT: the command \"%s\" is not available\n", name);
        return;
    }
    auto *request = new (std::nothrow) admin_request{ctx, name, std::nullopt, -1};
    if (!request) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_gps_output_switch");
        return;
    }
    entry->handler(request);
}

gps_service *inband_service = nullptr;

void output_switch(int on)
{
    if (!inband_service || !inband_service->parent) {
        syslog(LOG_ERR, "GPS: parent not set\n");
        return;
    }
    run_now(inband_service->parent, on ? "out_on" : "out_off");
}

int control(gps_target *output, char *data, int length)
{
    if (std::strncmp(data, "TSCTL:", 6) == 0 && gpio_tsctl_parse(output, data, length) == 0)
        return 1;
    if (std::strncmp(data, "SHELL:", 6) == 0) {
        gpio_gps_shell(output, data);
        return 1;
    }
    return 0;
}

bool make_reply_pipe(gps_target *output)
{
    // A read end without its write end has nothing more to give.
    if (output->control_pipe[0] > 0) {
        sys_remove_fd(output->control_pipe[0]);
        close(output->control_pipe[0]);
        output->control_pipe[0] = 0;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0) {
        syslog(LOG_ERR, "Failed to create pipe for TSCTL\n");
        return false;
    }
    if (sys_add_fd(ends[0], gpio_tsctl_reply_reader, output) != 0) {
        syslog(LOG_ERR, "TSCTL: cannot watch the reply pipe\n");
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    output->control_pipe[0] = ends[0];
    output->control_pipe[1] = ends[1];
    return true;
}

void send_reply(gps_target *output, std::string_view piece)
{
    if (output->fd < 1)
        return;
    const std::string sentence = gpio_gptxt_get_string(std::string("TSCTL,") + std::string(piece));
    if (sentence.empty())
        return;
    // Written like the stream itself: behind a client's pending tail, or as one message
    // to a target. Neither waits for the peer.
    if (output->flags & GPS_TARGET_CLIENT)
        gpio_gps_client_write(output, sentence.data(), static_cast<int>(sentence.size()));
    else
        gpio_gps_target_write(output, sentence.data(), static_cast<int>(sentence.size()));
}

void send_line(gps_target *output, std::string_view line)
{
    if (line.empty()) {
        send_reply(output, line);
        return;
    }
    for (std::size_t at = 0; at < line.size() && output->fd > 0; at += reply_piece_max)
        send_reply(output, line.substr(at, reply_piece_max));
}

int dispatch(gps_service *service, int reply_fd, const char *name, const char *argument)
{
    if (!service->parent)
        return -1;
    return gpio_adminsock_find_cmd(service->parent, reply_fd, name,
                                   argument ? std::optional<std::string>(argument) : std::nullopt);
}

} // namespace

void gpio_gps_inband_setup(gps_service *service)
{
    inband_service = service;
    gpio_gps_dispatch = dispatch;
    gpio_gps_control_hook = control;
    gpio_gps_output_switch = output_switch;
}

int gpio_tsctl_parse(gps_target *output, const char *data, int length)
{
    // White space at the end goes; the data itself stays as it came, for the receiver
    // when the line is no command after all.
    while (length > 0 && std::isspace(static_cast<unsigned char>(data[length - 1])))
        --length;
    gps_service *service = output->parent;
    if (!service || !service->parent) {
        syslog(LOG_ERR, "GPS: parent not set\n");
        return -1;
    }
    if (output->control_pipe[1] <= 0 && !make_reply_pipe(output))
        return -1;
    try {
        std::string line(data, static_cast<std::size_t>(length));
        line = line.substr(0, line.find('\n'));
        const std::size_t colon = line.find(':');
        const admin_line command = gpio_adminsock_split(std::string_view(line).substr(colon + 1));
        if (command.word.empty()) {
            syslog(LOG_WARNING, "TSCTL: empty command\n");
            return -1;
        }
        // The line is the peer's text: control bytes show as '?' in the log.
        syslog(LOG_DEBUG, "%s: calling cmd %s  %s\n", "gpio_tsctl_parse", nocontrols(command.word).c_str(),
               command.argument ? nocontrols(*command.argument).c_str() : "");
        if (gpio_adminsock_find_cmd(service->parent, output->control_pipe[1], command.word, command.argument) != 0) {
            syslog(LOG_ERR, "TSCTL: Unknown command: %s\n", nocontrols(command.word).c_str());
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_tsctl_parse");
        return -1;
    }
}

void gpio_tsctl_reply_reader(int fd, void *data)
{
    auto *output = static_cast<gps_target *>(data);
    std::string text;
    bool ended = false;
    // The pipe holds what one reply can leave in it at most: read it empty.
    for (;;) {
        char buffer[reply_read_max];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                syslog(LOG_ERR, "TSCTL: read from fifo failed: %m\n");
            break;
        }
        if (n == 0) {
            ended = true;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // Every line on its own, and what is left of an unfinished one as well: a reply
    // arrives in one piece or not at all, nothing waits here for the rest.
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        send_line(output, rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (ended && output->control_pipe[0] == fd) {
        // The write end is gone: a later TSCTL line makes a new pipe.
        sys_remove_fd(fd);
        close(fd);
        output->control_pipe[0] = 0;
    }
}

void gpio_gps_shell(gps_target *output, const char *data)
{
    gps_service *service = output->parent;
    if (access(shell_script.c_str(), F_OK) != 0) {
        syslog(LOG_ERR, "SHELL: script not found: %m (%s)", shell_script.c_str());
        return;
    }
    if (!service)
        return;
    // One line only; the words after "SHELL: " become the script's arguments as they
    // are: the runner splits at blanks and tabs and starts the script without a shell,
    // so ";", "|", "$(...)", backquotes and quotes reach it as plain text.
    std::string words(data + std::min<std::size_t>(std::strlen(data), 7));
    words = words.substr(0, words.find_first_of("\r\n"));
    std::string command = shell_script + " " + words;
    if (command.size() > shell_command_max)
        command.resize(shell_command_max);
    syslog(LOG_DEBUG, "Calling SHELL: %s\n", nocontrols(command).c_str());
    gpio_gptxt_run_command(service, command.c_str(), 0);
}

void gpio_gps_set_shell_script(const char *path)
{
    shell_script = path ? path : default_shell_script;
}
