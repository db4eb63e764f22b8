// The client's one TCP link to the tracking server, without threads or blocking calls.
//
// Every send() drives the state machine CLOSED -> SETUP -> CONNECTING -> CONNECTED: it
// opens a non-blocking socket once the retry time since the last failure has passed,
// polls a pending connect once a second, writes, and keeps what could not be written in
// a queue without duplicates (written first once connected). Received text goes to the
// observers as `quarnmsg`; every reported state change goes to the state callback.
// A routing change (update) closes the link; the next send reconnects.
#pragma once

#include <message.h>

#include <cstddef>
#include <netinet/in.h>
#include <string>
#include <sys/time.h>
#include <vector>

class tcp_connection : public observer, public subject {
public:
    enum { CLOSED = 0, SETUP = 1, CONNECTING = 2, CONNECTED = 3, CLOSING = 4 };
    typedef void (*state_callback)(int state, const char *name, void *context);

    static constexpr std::size_t queue_limit = 64;          // pending texts
    static constexpr std::size_t read_limit = 64 * 1024;    // bytes handed on per readable event

    // `retry`: seconds between two connection attempts.
    tcp_connection(const std::string &remote_host, int remote_port, const std::string &local_host, int local_port,
                   int retry = 5);
    ~tcp_connection() override;
    tcp_connection(const tcp_connection &) = delete;
    tcp_connection &operator=(const tcp_connection &) = delete;

    void set_state_callback(state_callback cb, void *context);

    // Sends `text` (empty: only drive the machine and flush the queue). Throws "socket()"
    // or "bind()" when the socket cannot be set up; both count as a failed attempt.
    void send(const std::string &text);

    void update(message &m) override; // a routing change

    int state() const { return state_; }
    int fd() const { return fd_; }
    bool queued(const std::string &text) const;
    const std::vector<std::string> &pending() const { return queue_; }

    static const char *state_name(int state);

private:
    void set_state(int state, bool report);
    void close_socket(); // unregister, close, last failure = now, CLOSED
    void on_readable();
    static void read_handler(int fd, void *, void *self);
    static void poll_timer(void *self);

    int state_ = CLOSED;
    sockaddr_in local_{};
    sockaddr_in remote_{};
    int fd_ = -1;
    timeval last_failure_{};
    int retry_ = 5;
    timeval last_closed_log_{};
    state_callback callback_ = nullptr;
    void *callback_context_ = nullptr;
    std::vector<std::string> queue_;
    unsigned int poll_timer_ = 0; // the pending 1-second connect poll, 0 when none
    bool watched_ = false;        // attached to the route watcher
};
