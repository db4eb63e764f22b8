// Base of every object that owns one file descriptor: adapters and outputs.
//
// Holds the descriptor (-1 when closed) and a receive buffer. When the descriptor is
// watched, the event loop calls read_handler(), which reads up to 1023 bytes, appends
// them and calls data_received(); a read error or end of file closes the descriptor.
// The buffer never grows past max_buffer: whatever a subclass leaves unparsed beyond
// that is dropped from the front.
#pragma once

#include <cstddef>
#include <string>

namespace canbus {

class socket {
public:
    static constexpr std::size_t max_buffer = 16384;

    socket() = default;
    socket(const socket &) = delete;
    socket &operator=(const socket &) = delete;
    virtual ~socket();

    virtual void open() {}
    virtual void close();          // unwatches and closes; fd becomes -1
    virtual void data_received() {}

    int fd() const { return fd_; }
    std::string &buffer() { return buffer_; }

    void watch();                  // registers the descriptor with the event loop
    void receive(const std::string &bytes); // append, then data_received()
    void on_readable();            // one read of the descriptor

    static void read_handler(int fd, void *context1, void *context2);

protected:
    int fd_ = -1;
    std::string buffer_;
};

} // namespace canbus
