// Handling received text messages, one after the other: sender check, command lookup,
// the command child with the sender and text in its environment, and the answer.
//
// While a command runs, later messages wait in the queue; the sender and modem of the
// running command stay what they were until its answer is sent. The command's output is
// read while it runs (so a talkative command never blocks on a full pipe), keeping the
// first 160 characters.
#include "modem/modem.h"

#include "io/io.h"
#include "modem/modem_types.h"
#include "modem/sms_text.h"
#include "runtime/context.h"
#include "runtime/loop.h"
#include "strtools.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t max_queued = 64;  // more than a SIM holds
constexpr std::size_t max_output = 160; // characters of a command's output kept
sms_settings *running_sms = nullptr;    // whose command child runs

void dispatch(void *data);

void schedule(sms_settings *sms)
{
    sys_timer_cancel(dispatch, sms);
    if (!sys_timer_create(1, 0, dispatch, sms))
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_sms_dispatch");
}

// One answer record to "/var/run/gpio_send<slot>.sock"; the worker does the sending.
void send_answer(int slot, const std::string &number, const std::string &text, int length)
{
    sms_message record{};
    record.length = length;
    std::snprintf(record.phone, sizeof record.phone, "%s", number.c_str());
    std::snprintf(record.text, sizeof record.text, "%s", text.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        syslog(LOG_ERR, "Failed to open socket for answer SMS\n");
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/var/run/gpio_send%d.sock", slot);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        syslog(LOG_ERR, "Failed to connect for answer SMS\n");
        close(fd);
        return;
    }
    // A fresh connection's buffer always takes one record: this never waits.
    if (send(fd, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof record))
        syslog(LOG_ERR, "Failed to send answer SMS: %m\n");
    close(fd);
}

// Reads what the command has printed so far; false at its end of file.
bool read_output(sms_settings *sms, int fd)
{
    char chunk[512];
    while (true) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;
        const std::size_t room = max_output - std::min(max_output, sms->output.size());
        sms->output.append(chunk, std::min(room, static_cast<std::size_t>(n)));
    }
}

void unwatch_output(sms_settings *sms)
{
    if (sms->output_watched && sms->owner.output_fd >= 0)
        sys_remove_fd(sms->owner.output_fd);
    sms->output_watched = false;
}

void output_readable(int fd, void *data)
{
    auto *sms = static_cast<sms_settings *>(data);
    if (!read_output(sms, fd))
        unwatch_output(sms);
}

// Exit callback of the command child.
void answer_step(int, child_owner *, int)
{
    sms_settings *sms = running_sms;
    running_sms = nullptr;
    if (!sms)
        return;
    if (sms->owner.output_fd >= 0)
        read_output(sms, sms->owner.output_fd);
    unwatch_output(sms);
    std::string text = sms->output.substr(0, sms->output.find('\0'));
    sms->output.clear();

    if (!text.empty() && (sms->send_answer_back || !sms->answer_to.empty())) {
        std::vector<std::string> recipients;
        if (sms->send_answer_back)
            recipients.push_back(sms->sender.substr(0, 34));
        recipients.insert(recipients.end(), sms->answer_to.begin(), sms->answer_to.end());
        std::string joined;
        for (const auto &number : recipients) {
            send_answer(sms->current_slot, number, text, 1);
            const std::string next = joined.empty() ? number : joined + ", " + number;
            if (next.size() <= 119)
                joined = next;
        }
        syslog(LOG_INFO, "Answer sent to %s: %s<\n", joined.c_str(), text.c_str());
    }
    sms->sender.clear();
    schedule(sms);
}

void sms_status(sms_settings *sms)
{
    const sentrad_context *ctx = sms->context;
    std::vector<unsigned char> levels;
    for (const gpio_input &input : ctx->inputs)
        levels.push_back(input.level);
    const std::string text = gpio_sms_status_text(ctx->ignition.level, levels);
    send_answer(sms->current_slot, sms->sender.substr(0, 20), text, static_cast<int>(text.size()));
    sms->sender.clear();
}

void set_env(const char *name, const std::string &value, std::size_t entry_limit)
{
    const std::size_t room = entry_limit - std::strlen(name) - 1;
    setenv(name, value.substr(0, room).c_str(), 1);
}

// Starts the command of a message; true while its child runs.
bool run_command(sms_settings *sms, const gpio_action &action, const std::string &text)
{
    const std::string command = action.word.find('%') != std::string::npos
                                    ? gpio_sms_expand(action.word, action.command, text)
                                    : action.command;
    set_env("PHONE_NUMBER", sms->sender, 62);
    set_env("SMS_TEXT", text, 218);
    sms->owner.exit_callback = answer_step;
    sms->output.clear();
    const int result = exec_single(&sms->owner, command.c_str(), 1);
    unsetenv("PHONE_NUMBER");
    unsetenv("SMS_TEXT");
    if (result != 0)
        return false;
    running_sms = sms;
    const int fd = sms->owner.output_fd;
    if (fd >= 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        sms->output_watched = sys_add_fd(fd, output_readable, sms) == 0;
    }
    return true;
}

// One message per run (gpio_sms_dispatch).
void dispatch(void *data)
{
    auto *sms = static_cast<sms_settings *>(data);
    sys_timer_cancel(dispatch, data);
    if (sms->owner.running || sms->queue.empty())
        return; // a running command's end schedules the next message
    const sms_message record = sms->queue.front();
    sms->queue.pop_front();
    sentrad_context *ctx = sms->context;

    sms->sender = gpio_sms_normalise_sender(record.phone, sms->sender_as_text);
    sms->current_slot = record.slot;
    const std::string text = record.text;
    // The text is anybody's: its line ends and other control bytes must not forge log lines.
    syslog(LOG_INFO, "Received SMS from '%s': <%s>\n", sms->sender.c_str(), nocontrols(text).c_str());

    if (!sms->authorised.empty() &&
        std::find(sms->authorised.begin(), sms->authorised.end(), sms->sender) == sms->authorised.end()) {
        syslog(LOG_INFO, "Phone number not authorized: %s\n", sms->sender.c_str());
        schedule(sms);
        return;
    }

    const std::string underscored = gpio_sms_underscored(text);
    const gpio_action *action = nullptr;
    for (const gpio_action &entry : ctx->sms_commands) {
        if (gpio_sms_word_matches(entry.word, underscored)) {
            action = &entry;
            break;
        }
    }
    if (!action && ctx->catch_all)
        action = &*ctx->catch_all;
    if (!action) {
        syslog(LOG_WARNING, "Command '%s' from %s not found.\n", nocontrols(text).c_str(), sms->sender.c_str());
        syslog(LOG_WARNING, "No catch_all defined, dropping message.");
        schedule(sms);
        return;
    }

    if (action->is_function()) {
        if (action->builtin == gpio_builtin::sms_status)
            sms_status(sms);
        else if (action->builtin == gpio_builtin::out_on || action->builtin == gpio_builtin::out_off)
            gpio_pic_output(action->builtin == gpio_builtin::out_on);
        else
            syslog(LOG_WARNING, "Function %s cannot be run by SMS\n", gpio_builtin_name(action->builtin));
        schedule(sms);
        return;
    }
    if (run_command(sms, *action, text))
        return;
    if (sms->owner.running)
        sms->queue.push_front(record); // retried when that child ends
    else
        schedule(sms);
}

} // namespace

int gpio_sms_enqueue(sms_settings *sms, const sms_message &received)
{
    sms_message record = received;
    record.phone[sizeof record.phone - 1] = 0;
    record.text[sizeof record.text - 1] = 0;
    record.pad = 0;
    if (sms->queue.size() >= max_queued) {
        syslog(LOG_WARNING, "SMS queue full, dropping message from %s\n", nocontrols(record.phone).c_str());
        return -12;
    }
    sms->queue.push_back(record);
    schedule(sms);
    return 0;
}

void gpio_sms_init(sentrad_context *ctx)
{
    gpio_sms_socket_open(&ctx->sms);
}

void gpio_sms_shutdown(sentrad_context *ctx)
{
    sms_settings *sms = &ctx->sms;
    gpio_sms_socket_close();
    sys_timer_cancel(dispatch, sms);
    unwatch_output(sms);
    sms->owner.exit_callback = nullptr;
    running_sms = nullptr;
    sms->queue.clear();
}
