// The adapter base: a vehicle-bus adapter on a raw serial line.
//
// An adapter is a subject (it notifies its observers with every decoded message), an
// observer (unused hook) and a socket (the serial descriptor and its receive buffer).
// Subclasses cut frames from the buffer in data_received(), know how to poll and how to
// ask the adapter for its identification. open_port() throws std::runtime_error with a
// fixed text; destroying an adapter closes its port.
#pragma once

#include "message.h"
#include "socket.h"

#include <string>

namespace canbus {

class serial : public subject, public observer, public socket {
public:
    // Longest frame or sentence an adapter can send; an opened frame that grows past
    // this without its end marker is taken for noise.
    static constexpr std::size_t max_frame = 1024;

    serial() = default;
    ~serial() override;

    void update(message &) override {}
    virtual void start_polling() {}
    virtual void request_identification() {}
    virtual void open_port();
    virtual void close_port();

    void open() override { open_port(); }
    void close() override { close_port(); }

    // The one-message mode: a known VIMCOM time answer, parsed as if it had been read.
    void test_message();

    void set_device(const std::string &device) { device_ = device; }
    void set_baud_rate(int rate) { baud_rate_ = rate; }
    const std::string &device() const { return device_; }
    int baud_rate() const { return baud_rate_; }

protected:
    void send(const std::string &bytes); // writes to the port; nothing while it is closed

    std::string device_;
    int baud_rate_ = 0;
};

} // namespace canbus
