// In-band control: what a socket output sends back into the daemon, one datagram per
// read. "OUTPUT 0:1"/"OUTPUT 0:0" switch the output; "TSCTL:" lines run commands whose
// replies go back to that output only, as $GPTXT sentences; "SHELL:" lines never reach
// the receiver; everything else reaches the receiver unchanged. The check: every reply
// sentence is one well-formed sentence (good checksum, no control byte, no second "$"
// or "*" inside, text within its limit) whatever the command wrote, and the receiver
// gets whole datagrams in order, every plain one among them.
#include "fuzz_check.h"
#include "fuzz_loop.h"

#include "admin/admin_commands.h"
#include "admin/admin_request.h"
#include "gps/gps_types.h"
#include "gps/gptxt.h"
#include "gps/inband.h"
#include "gps/output_reader.h"
#include "gps/targets.h"
#include "gps/servers.h"
#include "gps/tcp_target.h"
#include "gps/gptxt_items.h"
#include "gps/ingest.h"
#include "gps/timesync.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

std::vector<std::string> sentences; // what the output was sent
int switched[2] = {0, 0};           // OUTPUT off, on
std::vector<std::string> ran;        // commands run through TSCTL

void write_all(int fd, const std::string &text)
{
    if (fd >= 0 && !text.empty())
        FUZZ_CHECK(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
}

// "echo": the argument is the reply, as a client of the command would see it.
void echo(void *data)
{
    auto *request = static_cast<admin_request *>(data);
    sys_timer_cancel(echo, data);
    ran.push_back(request->name);
    write_all(request->reply_fd, request->argument.value_or("") + "\n");
    delete request;
}

// "raw": the argument without a final line end (a reply cut short).
void raw(void *data)
{
    auto *request = static_cast<admin_request *>(data);
    sys_timer_cancel(raw, data);
    ran.push_back(request->name);
    write_all(request->reply_fd, request->argument.value_or(""));
    delete request;
}

void out(void *data, int on)
{
    auto *request = static_cast<admin_request *>(data);
    ++switched[on];
    delete request;
}
void out_on(void *data) { out(data, 1); }
void out_off(void *data) { out(data, 0); }

int hex(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

void check_sentence(const std::string &s)
{
    FUZZ_CHECK(s.compare(0, 13, "$GPTXT,TSCTL,") == 0);
    FUZZ_CHECK(s.size() >= 13 + 5 && s.compare(s.size() - 2, 2, "\r\n") == 0);
    const std::size_t star = s.size() - 5;
    FUZZ_CHECK(s[star] == '*');
    const std::string text = s.substr(13, star - 13);
    FUZZ_CHECK(text.size() <= 64);
    FUZZ_CHECK(fuzz_no_controls(text));
    FUZZ_CHECK(text.find_first_of("$!*") == std::string::npos);
    unsigned char sum = 0;
    for (std::size_t i = 1; i < star; ++i)
        sum ^= static_cast<unsigned char>(s[i]);
    FUZZ_CHECK(hex(s[star + 1]) == sum >> 4 && hex(s[star + 2]) == (sum & 15));
}

} // namespace

// The command table of this harness.
const admin_command gpio_admin_commands[] = {
    {echo, "echo", "", ""},       {raw, "raw", "", ""},   {out_on, "out_on", "", ""},
    {out_off, "out_off", "", ""}, {nullptr, "quit", "", ""}, {nullptr, nullptr, nullptr, nullptr},
};

// The output's side: what the in-band replies write to it.
void gpio_gps_target_write(gps_target *, const char *data, int length)
{
    sentences.emplace_back(data, static_cast<std::size_t>(length));
}
void gpio_gps_client_write(gps_target *, const char *, int)
{
    FUZZ_CHECK(!"the output here is a target, not a client");
}
void gpio_gps_tcp_close(gps_target *) { FUZZ_CHECK(!"the output here is no TCP target"); }
int (*gpio_gps_dispatch)(gps_service *, int, const char *, const char *) = nullptr;
void gpio_gps_enqueue(gps_service *, const char *, int) { FUZZ_CHECK(!"nothing is injected here"); }
int gpio_gptxt_run_command(gps_service *, const char *, int)
{
    FUZZ_CHECK(!"the shell script does not exist: nothing may run");
    return -1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static sentrad_context ctx;
    static gps_target output;
    static int peer = -1, receiver = -1;
    static const bool ready = [] {
        int dgram[2], stream[2];
        if (sys_init_timers_manual() != 0 ||
            socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, dgram) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, stream) != 0)
            return false;
        ctx.gps.parent = &ctx;
        ctx.gps.fd = stream[0];
        receiver = stream[1];
        output.flags = GPS_TARGET_UDP | GPS_TARGET_CONTROL | GPS_TARGET_TO_RECEIVER;
        output.fd = dgram[0];
        output.parent = &ctx.gps;
        peer = dgram[1];
        gpio_gps_inband_setup(&ctx.gps);
        gpio_gps_set_shell_script("/nonexistent/tessaro-fuzz/shell.sh");
        return true;
    }();
    FUZZ_CHECK(ready);
    sentences.clear();
    ran.clear();
    switched[0] = switched[1] = 0;

    fuzz_input in(data, size);
    std::size_t switches = 0;
    while (in.left() > 0) {
        std::string datagram = in.piece(255);
        if (in.byte() & 1)
            datagram += in.piece(255) + in.piece(255);
        FUZZ_CHECK(send(peer, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size()));
        gpio_gps_output_reader(output.fd, &output);
        fuzz_settle();
        fuzz_settle(); // the reply pipe is read on the pass after the command ran

        std::string got;
        char chunk[2048];
        for (ssize_t n; (n = read(receiver, chunk, sizeof chunk)) > 0;)
            got.append(chunk, static_cast<std::size_t>(n));
        const std::string head = datagram.substr(0, datagram.find('\0'));
        const bool output_line = head.compare(0, 7, "OUTPUT ") == 0;
        const bool command = head.compare(0, 6, "TSCTL:") == 0 || head.compare(0, 6, "SHELL:") == 0;
        if (output_line || head.compare(0, 6, "SHELL:") == 0)
            FUZZ_CHECK(got.empty());
        else if (!command)
            FUZZ_CHECK(got == datagram);
        else
            FUZZ_CHECK(got.empty() || got == datagram);
        if (output_line && head.size() >= 10 && head.compare(7, 2, "0:") == 0 && (head[9] == '0' || head[9] == '1'))
            ++switches;
    }
    // Every OUTPUT line switched (TSCTL:out_on and out_off may have switched as well).
    FUZZ_CHECK(static_cast<std::size_t>(switched[0] + switched[1]) >= switches);
    for (const std::string &s : sentences)
        check_sentence(s);
    for (const std::string &name : ran)
        FUZZ_CHECK(name == "echo" || name == "raw");
    return 0;
}
