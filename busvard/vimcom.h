// The VIMCOM adapter: hex-text frames STX payload ETX on the serial line.
//
// data_received() cuts frames from the receive buffer and notifies the observers with one
// `busvard` message per frame that decodes. request(name) asks for one value; polling
// asks for every attribute of the intervals it was made with, at its interval, the first
// round spread one second apart.
#pragma once

#include "config.h"
#include "serial.h"

#include <list>
#include <string>
#include <vector>

namespace canbus {

class vimcom : public serial {
public:
    explicit vimcom(message_intervals messages = {}) : messages_(std::move(messages)) {}
    ~vimcom() override;

    void data_received() override;
    void start_polling() override;
    void request_identification() override { request("vin"); }
    virtual void request(const std::string &name);

    // The request frame for `name`: STX "01" code checksum ETX, upper-case hex.
    static std::string request_frame(const std::string &name);

private:
    struct poll {
        vimcom *adapter;
        std::string name;
    };
    static void on_poll(void *context);

    message_intervals messages_;
    std::list<poll> polls_;            // stable addresses: timers point at them
    std::vector<unsigned int> timers_;
};

} // namespace canbus
