// `admin_client`: one connection to sentrad's administration socket, used the way a person
// or a script uses it: one command line out, the raw reply back.
//
// The socket has no reply framing and no prompt: a reply is whatever the daemon writes
// after the command, and some commands write nothing. The daemon writes a reply from one
// command run, so a reply is read until the socket has been quiet for a moment. The first
// byte may take a few seconds: commands that ask the receiver first answer a second later.
// The daemon reads a command line in one read of at most 120 bytes and cuts nothing else
// out of the stream, so a line must fit and the next command waits for the previous reply.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace console {

constexpr const char *default_socket = "/var/spool/gpio_admin.sock";
constexpr std::size_t line_max = 120;

// Why `line` cannot go to the daemon as one command, or "" when it can: it must be no
// longer than one read of the daemon and hold no control byte (each would split or
// smuggle a command).
std::string check_line(std::string_view line);

struct reply_limits {
    int first_ms = 3000;                 // wait for the first byte
    int quiet_ms = 300;                  // the reply is over after this long without a byte
    int total_ms = 30000;                // a reply that never falls quiet ends here
    std::size_t max_bytes = 1 << 20;     // and this many bytes end it too
};

enum class reply_end {
    quiet,     // bytes came, then silence
    none,      // nothing came
    closed,    // the daemon closed the connection
    cut,       // total_ms or max_bytes reached
};

// Errors of connect and send, with the errno they failed with.
class client_error : public std::runtime_error {
public:
    client_error(const std::string &what, int error) : std::runtime_error(what), error_(error) {}
    int error() const { return error_; }

private:
    int error_;
};

class admin_client {
public:
    using sink = std::function<void(std::string_view)>;

    explicit admin_client(std::string path = default_socket);
    ~admin_client();
    admin_client(const admin_client &) = delete;
    admin_client &operator=(const admin_client &) = delete;

    void connect();                          // throws client_error
    void send(std::string_view line);        // one write; throws client_error
    // Hands every chunk of the reply to `out` as it arrives.
    reply_end read_reply(const sink &out, const reply_limits &limits = {});
    // Bytes that are already waiting (a late reply), at most max_bytes, without waiting;
    // false once the daemon has closed the connection.
    bool drain(const sink &out, std::size_t max_bytes = 1 << 20);

    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace console
