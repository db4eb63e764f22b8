// Periodic GPTXT items and command output as sentences.
#include "gps/gptxt_items.h"

#include "admin/admin_commands.h"
#include "admin/admin_request.h"
#include "gps/gps_types.h"
#include "gps/gptxt.h"
#include "gps/ingest.h"
#include "runtime/child.h"
#include "runtime/context.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Bound on "$GPTXT," plus the IO content, before the checksum; gpio_gptxt_gpi stops adding inputs
// before it would pass this.
constexpr std::size_t io_sentence_max = 120; // "$GPTXT,IO,..." before the checksum
constexpr std::size_t dip_read_max = 62;
constexpr std::size_t wlan_line_max = 199;
// read_output stops reading here and trims anything beyond it.
constexpr std::size_t output_max = 64 * 1024; // what a child can leave in its pipe
constexpr std::string_view cont = "CONT,";

// Children started through start() that have not completed yet: raised only when gpio_exec_multi
// returns 0, and lowered by each completion callback.
int commands_running = 0;

// Valid only because owner is the first member of gps_service, so its address is the service's
// address.
gps_service *service_of(child_owner *owner)
{
    // The owner is the service's first member (see child_owner).
    return reinterpret_cast<gps_service *>(owner);
}

// Everything the ended child left in its pipe. The pipe is read without waiting: a
// background process that inherited the write end must not hold the daemon.
std::string read_output(int fd)
{
    std::string output;
    if (fd < 0)
        return output;
    // Switching the pipe to non-blocking mode makes read return -1 instead of waiting when nothing
    // more is there.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    // A single read can pass the cap by up to 4095 bytes, which is why the result is trimmed
    // afterwards.
    while (output.size() < output_max) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file, or no more data at the moment (non-blocking), ends the loop with whatever
        // has been collected.
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    if (output.size() > output_max)
        output.resize(output_max);
    return output;
}

void inject_all(gps_service *service, const std::vector<std::string> &texts)
{
    for (const std::string &text : texts)
        gpio_gptxt_inject(service, text);
}

void command_done(int, child_owner *owner, int fd)
{
    // The count is lowered before anything that can throw, so an out-of-memory error cannot leave
    // a slot held.
    --commands_running;
    gps_service *service = service_of(owner);
    try {
        inject_all(service, gpio_gptxt_output_pieces(read_output(fd)));
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_gptxt_run_command");
    }
}

void wlan_done(int, child_owner *owner, int fd)
{
    --commands_running;
    gps_service *service = service_of(owner);
    try {
        const std::string output = read_output(fd);
        std::string_view rest(output);
        // The output is split at '\n'. A last line without a newline is still handled, and a
        // trailing newline leaves rest empty, so no extra line is produced.
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const std::string text = gpio_gptxt_wlan_text(line);
            // Lines that gpio_gptxt_wlan_text rejects (no ':' or fewer than four tabs) come back
            // empty and are skipped.
            if (!text.empty())
                gpio_gptxt_inject(service, text);
        }
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_gptxt_wlan");
    }
}

int start(gps_service *service, const char *command, int use_shell, child_completion done)
{
    // At the cap, the command is logged and not started, and -11 is returned; callers treat any
    // negative value as failure.
    if (commands_running >= GPTXT_COMMANDS_MAX) {
        syslog(LOG_WARNING, "GPTXT: %d commands still running, not starting '%s'\n", commands_running, command);
        return -11;
    }
    const int result = gpio_exec_multi(&service->owner, command, use_shell, done);
    if (result == 0)
        ++commands_running;
    return result;
}

// Leading integer of a field, as atoi reads it.
int field_int(std::string_view field)
{
    // Only the first 15 characters are read; text without a leading number gives 0.
    return std::atoi(std::string(field.substr(0, 15)).c_str());
}

} // namespace

// Each line becomes one piece of its first 70 characters, then "CONT," plus the next 65 characters
// as often as needed, so no piece exceeds 70. Example: a 150-character line gives the characters
// 0–69, then "CONT," plus 70–134, then "CONT," plus 135–149.
std::vector<std::string> gpio_gptxt_output_pieces(std::string_view output)
{
    std::vector<std::string> pieces;
    const auto cut = [&pieces](std::string_view line) {
        pieces.emplace_back(line.substr(0, GPTXT_TEXT_MAX));
        const std::size_t step = GPTXT_TEXT_MAX - cont.size();
        for (std::size_t at = GPTXT_TEXT_MAX; at < line.size(); at += step)
            pieces.push_back(std::string(cont) + std::string(line.substr(at, step)));
    };
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string_view::npos; start = end + 1)
        cut(output.substr(start, end - start));
    // The part after the last newline is always cut as well, so output that ends in '\n', or empty
    // output, adds one empty piece.
    cut(output.substr(start));
    return pieces;
}

std::string gpio_gptxt_wlan_text(std::string_view line)
{
    // The line is cut to 199 characters. A line with no ':' anywhere gives no text.
    line = line.substr(0, wlan_line_max);
    if (line.find(':') == std::string_view::npos)
        return {};
    std::string_view field[4];
    std::string_view rest = line;
    for (auto &f : field) {
        const std::size_t tab = rest.find('\t');
        // Fewer than four tabs gives no text; the fourth field is read but not used.
        if (tab == std::string_view::npos)
            return {};
        f = rest.substr(0, tab);
        rest = rest.substr(tab + 1);
    }
    // The SSID is everything after the fourth tab: tabs inside it belong to it.
    const std::string bssid(field[0].substr(0, 19));
    const int frequency = field_int(field[1]);
    int signal = field_int(field[2]);
    // Example: a reported 200 becomes -56.
    if (signal >= 128)
        signal -= 256; // older drivers report the dBm value as an unsigned byte
    const std::string ssid(rest.substr(0, 39));
    // Seventy bytes including the NUL, so snprintf truncates the text at 69 characters.
    char text[GPTXT_TEXT_MAX];
    std::snprintf(text, sizeof text, "WLAN,%s,%s,%d,%d", ssid.c_str(), bssid.c_str(), frequency, signal);
    return text;
}

void gpio_gptxt_gpi(gps_service *service)
{
    sentrad_context *ctx = service->parent;
    if (!ctx) {
        syslog(LOG_ERR, "GPS: parent not set\n");
        return;
    }
    char number[16];
    // The content starts "IO,<ignition>,<reset button>", and each input's level follows in list
    // order.
    std::snprintf(number, sizeof number, "%d,%d", ctx->ignition.level, ctx->reset_button.level);
    std::string content = std::string("IO,") + number;
    const std::size_t head = std::string_view("$GPTXT,").size();
    for (const gpio_input &input : ctx->inputs) {
        std::snprintf(number, sizeof number, ",%d", input.level);
        // The check counts "$GPTXT," (7 characters), so the content never passes 113 characters;
        // the first input that would cross the bound, and every later one, is left out. The
        // content goes straight to gpio_gptxt_get_string, so it is not cut to 70.
        if (head + content.size() + std::strlen(number) > io_sentence_max)
            break;
        content += number;
    }
    const std::string sentence = gpio_gptxt_get_string(content);
    if (!sentence.empty())
        gpio_gps_enqueue(service, sentence.data(), static_cast<int>(sentence.size()));
}

void gpio_gptxt_dip(gps_service *service)
{
    sentrad_context *ctx = service->parent;
    if (!ctx) {
        syslog(LOG_ERR, "GPS: parent not set\n");
        return;
    }
    const admin_command *entry = gpio_adminsock_lookup("dips");
    if (!entry || !entry->handler) {
        syslog(LOG_ERR, "DIP: the command \"dips\" is not available\n");
        return;
    }
    int reply[2];
    // Non-blocking, so the read below returns at once when the handler wrote nothing, and the
    // function returns.
    if (pipe2(reply, O_CLOEXEC | O_NONBLOCK) < 0) {
        syslog(LOG_ERR, "Failed to create pipe for DIP: %m\n");
        return;
    }
    auto *request = new (std::nothrow) admin_request{ctx, "dips", std::nullopt, reply[1]};
    if (!request) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_gptxt_dip");
    } else {
        // The reply is written into the pipe's buffer during this call, before anything is read,
        // so it has to fit there.
        entry->handler(request); // runs now; it owns and deletes the request
    }
    // The write end is closed first, so after the reply has been read, read reports end of file
    // instead of waiting.
    close(reply[1]);
    char text[dip_read_max + 1];
    const ssize_t n = read(reply[0], text, dip_read_max);
    close(reply[0]);
    if (n <= 0)
        return;
    // The last byte read is overwritten whatever it is; when the reply is longer than 62 bytes,
    // the 62nd byte is lost.
    text[n - 1] = '\0'; // the line end
    gpio_gptxt_inject(service, std::string("DIP,") + text);
}

void gpio_gptxt_wlan(gps_service *service)
{
    // A child, not popen: wpa_cli waits for wpa_supplicant, the daemon must not.
    if (start(service, "wpa_cli scan_results", 0, wlan_done) < 0)
        syslog(LOG_ERR, "running wpa_cli failed\n");
}

int gpio_gptxt_run_command(gps_service *service, const char *command, int use_shell)
{
    return start(service, command, use_shell, command_done);
}

// Each item's counter rises by one per tick, and the item fires when the counter reaches n, then
// restarts from 0. Example: with n = 3, ticks 1 and 2 are skipped and tick 3 fires; an n of 0 or 1
// fires on every tick.
void gpio_gptxt_tick(void *data)
{
    auto *ctx = static_cast<sentrad_context *>(data);
    gps_service *service = &ctx->gps;
    for (gpio_action &item : service->gptxt_items) {
        if (static_cast<unsigned>(++item.counter) < item.n)
            continue;
        item.counter = 0;
        switch (item.builtin) {
        case gpio_builtin::none:
            // Custom commands run through the shell, and their output is injected by command_done.
            gpio_gptxt_run_command(service, item.command.c_str(), 1);
            break;
        case gpio_builtin::gpi:
            gpio_gptxt_gpi(service);
            break;
        case gpio_builtin::dip:
            gpio_gptxt_dip(service);
            break;
        case gpio_builtin::wlan:
            gpio_gptxt_wlan(service);
            break;
        default:
            break; // the other built-ins belong to inputs and buttons
        }
    }
}
