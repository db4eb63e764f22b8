// sentractl: a console for sentrad's administration socket.
//
//   sentractl gps_queue        one command: its reply on standard output; the exit status
//                              says whether a reply came (scripts)
//   sentractl                  interactive: a prompt with history and Tab completion
//
// Exit status: 0 a reply came (interactive: ended by "quit" or Ctrl-D), 1 no reply within
// the wait, 2 sentrad cannot be reached or closed the connection, 64 a bad command line.
#include "admin_client.h"
#include "completion.h"
#include "line_editor.h"
#include "reply_text.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr int exit_reply = 0;
constexpr int exit_no_reply = 1;
constexpr int exit_unreachable = 2;
constexpr int exit_usage = 64;
constexpr std::size_t help_max = 64 * 1024; // a "help" reply kept for the command names
constexpr std::size_t input_max = 1024;     // a line read from a pipe

const char usage_text[] =
    "Usage: sentractl [-s SOCKET] [-w SECONDS] [-r] [COMMAND [ARGUMENT...]]\n"
    "With a command: send it to sentrad, print the reply, exit 0 when a reply came, 1 when\n"
    "none came, 2 when sentrad cannot be reached, 64 for a bad command line.\n"
    "Without: an interactive console (Tab completes command names; \"quit\" or Ctrl-D ends).\n"
    "  -s SOCKET   administration socket (default /var/spool/gpio_admin.sock)\n"
    "  -w SECONDS  wait this long for the first byte of a reply (default 3)\n"
    "  -r          write replies exactly as received, NUL and control bytes included\n";

struct options {
    std::string socket = console::default_socket;
    console::reply_limits limits;
    bool raw = false;
};

// Writes a reply as it arrives and remembers whether the shown text ended its line.
class reply_printer {
public:
    explicit reply_printer(bool raw) : raw_(raw) {}

    void operator()(std::string_view chunk)
    {
        if (raw_) {
            std::fwrite(chunk.data(), 1, chunk.size(), stdout);
            return;
        }
        std::string shown;
        console::append_shown(shown, chunk);
        if (shown.empty())
            return;
        std::fwrite(shown.data(), 1, shown.size(), stdout);
        line_open_ = shown.back() != '\n';
    }

    // The next output starts on a line of its own.
    void finish()
    {
        if (line_open_)
            std::fputc('\n', stdout);
        line_open_ = false;
        std::fflush(stdout);
    }

private:
    bool raw_;
    bool line_open_ = false;
};

void say(const char *text) { std::fprintf(stderr, "sentractl: %s\n", text); }

int unreachable(const console::admin_client &client, const console::client_error &e)
{
    if (e.error() == ENOENT)
        std::fprintf(stderr, "sentractl: sentrad is not running (no administration socket %s)\n",
                     client.path().c_str());
    else if (e.error() == ECONNREFUSED)
        std::fprintf(stderr, "sentractl: sentrad is not running (nothing listens on %s)\n",
                     client.path().c_str());
    else
        std::fprintf(stderr, "sentractl: cannot reach sentrad at %s: %s: %s\n", client.path().c_str(), e.what(),
                     std::strerror(e.error()));
    return exit_unreachable;
}

int one_shot(const options &opt, const std::string &line)
{
    if (const std::string why = console::check_line(line); !why.empty()) {
        say(why.c_str());
        return exit_usage;
    }
    console::admin_client client(opt.socket);
    try {
        client.connect();
        client.send(line);
    } catch (const console::client_error &e) {
        return unreachable(client, e);
    }
    reply_printer print(opt.raw);
    const console::reply_end end = client.read_reply([&](std::string_view c) { print(c); }, opt.limits);
    print.finish();
    switch (end) {
    case console::reply_end::quiet:
        return exit_reply;
    case console::reply_end::cut:
        say("reply cut short: it did not end");
        return exit_reply;
    case console::reply_end::none:
        std::fprintf(stderr, "sentractl: no reply to \"%s\"\n", line.c_str());
        return exit_no_reply;
    case console::reply_end::closed:
        say("sentrad closed the connection");
        return exit_unreachable;
    }
    return exit_unreachable;
}

std::vector<std::string> ask_command_names(console::admin_client &client, const console::reply_limits &limits)
{
    std::string help;
    client.send("help");
    client.read_reply(
        [&](std::string_view c) {
            if (help.size() < help_max)
                help.append(c.substr(0, help_max - help.size()));
        },
        limits);
    return console::command_names(help);
}

// A line from a pipe, at most input_max bytes kept; a longer one is read to its end and
// refused. Every byte is kept as it came (a NUL too), so that the line check sees it.
std::optional<std::string> read_piped(bool &too_long)
{
    std::string line;
    too_long = false;
    int c = EOF;
    bool any = false;
    while ((c = std::getc(stdin)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (line.size() < input_max)
            line.push_back(static_cast<char>(c));
        else
            too_long = true;
    }
    if (!any)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string history_file()
{
    const char *home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.sentractl_history" : std::string();
}

int interactive(const options &opt)
{
    console::admin_client client(opt.socket);
    const bool terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    std::optional<console::line_editor> editor;
    try {
        client.connect();
        if (terminal)
            editor.emplace("sentractl", ask_command_names(client, opt.limits), history_file());
    } catch (const console::client_error &e) {
        return unreachable(client, e);
    }
    reply_printer print(opt.raw);
    const auto sink = [&](std::string_view c) { print(c); };
    for (;;) {
        // What the daemon said after the last reply fell quiet comes before the prompt.
        const bool open = client.drain(sink);
        print.finish();
        if (!open) {
            say("sentrad closed the connection");
            return exit_unreachable;
        }
        bool too_long = false;
        const std::optional<std::string> got = editor ? editor->read() : read_piped(too_long);
        if (!got)
            break;
        std::string line = *got;
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos)
            continue;
        if (editor)
            editor->remember(line);
        if (line.substr(start) == "quit")
            break;
        const std::string why = too_long ? std::string("command line too long") : console::check_line(line);
        if (!why.empty()) {
            say(why.c_str());
            continue;
        }
        try {
            client.send(line);
        } catch (const console::client_error &e) {
            return unreachable(client, e);
        }
        const console::reply_end end = client.read_reply(sink, opt.limits);
        print.finish();
        if (end == console::reply_end::closed) {
            say("sentrad closed the connection");
            return exit_unreachable;
        }
        if (end == console::reply_end::none && terminal)
            std::puts("(no reply)");
    }
    if (terminal)
        std::fputc('\n', stdout);
    return exit_reply;
}

bool parse_seconds(const char *text, int &ms)
{
    char *end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text, &end);
    if (errno || end == text || *end || !std::isfinite(seconds) || seconds < 0 || seconds > 600)
        return false;
    ms = static_cast<int>(seconds * 1000);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    options opt;
    int c;
    // "+": the first word that is no option starts the command; its arguments stay its own.
    while ((c = getopt(argc, argv, "+s:w:rh")) != -1) {
        switch (c) {
        case 's':
            opt.socket = optarg;
            break;
        case 'w':
            if (!parse_seconds(optarg, opt.limits.first_ms)) {
                say("-w wants a number of seconds from 0 to 600");
                return exit_usage;
            }
            break;
        case 'r':
            opt.raw = true;
            break;
        case 'h':
            std::fputs(usage_text, stdout);
            return exit_reply;
        default:
            std::fputs(usage_text, stderr);
            return exit_usage;
        }
    }
    if (optind == argc)
        return interactive(opt);
    std::string line = argv[optind];
    for (int i = optind + 1; i < argc; ++i)
        line.append(" ").append(argv[i]);
    return one_shot(opt, line);
}
