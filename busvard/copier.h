// `copier`: the adapter's raw frames, unchanged, to a TCP or UDP peer.
//
// Connects on the first frame and stays connected; one write per frame (one datagram for
// UDP). A frame that finds no peer is dropped and the next one tries again; a peer that
// went away is dropped at the first failed write, so the next frame reconnects.
// Connecting never holds the bridge: a TCP connect that does not complete at once goes on
// in the background, for at most connect_limit seconds, one attempt at a time; the event
// loop reports when it is done. The frame that started it goes out once the peer answers;
// frames that arrive meanwhile are skipped, and their count is shown once the peer is
// reached. An attempt that fails or runs out of time is dropped quietly, like a peer that
// refuses, and the next frame starts a new one.
// A TCP peer receives whole frames only: one that reads too slowly gets the rest of a
// frame it took in part before anything else, and frames that find no room are skipped,
// with one line when the skipping starts and one with their count when it ends.
#pragma once

#include "frame_writer.h"
#include "message.h"
#include "socket.h"

#include <string>

namespace canbus {

class copier : public observer, public socket {
public:
    static constexpr const char *default_remote = "192.168.1.10";
    static constexpr int default_port = 13179;

    static constexpr int connect_limit = 1; // seconds a TCP connect may take

    copier() = default;
    ~copier() override;

    void update(message &m) override;
    void open() override;            // starts connecting; throws std::runtime_error
    void close() override;

    bool connecting() const { return connect_timer_ != 0; }

    // Setters; hosts are dotted IPv4 text (empty local host: no bind). A port is taken
    // only when greater than 0. The protocol is "tcp" or "udp"; other texts are ignored.
    void remote(const std::string &host, int port);
    void local(const std::string &host, int port);
    void protocol(const std::string &name);

    // Splits "host:port" (port optional) and applies it with the setters above.
    void remote(const std::string &address);
    void local(const std::string &address);

    bool is_stream() const { return stream_; }

private:
    std::string remote_host_ = default_remote;
    int remote_port_ = default_port;
    std::string local_host_;
    int local_port_ = 0;
    bool stream_ = false;
    static void on_connected(int fd, void *context1, void *context2);
    static void on_connect_limit(void *context);
    void finish_connect();
    void stop_connecting();          // forgets the watch and the time limit, not the socket
    void report_skips();
    void deliver(const std::string &raw); // to the connected peer

    frame_writer writer_;
    std::string pending_;            // the frame that started the attempt in progress
    unsigned long skipped_ = 0;      // frames skipped since the peer last took one
    unsigned long unconnected_ = 0;  // frames skipped while connecting, since last connected
    unsigned int connect_timer_ = 0; // the time limit of the attempt in progress, 0: none
};

} // namespace canbus
