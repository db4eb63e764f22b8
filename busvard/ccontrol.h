// `ccontrol`: vehicle values into sentrad's GPS stream, as "gptxt" commands on its
// administration socket.
//
// update() keeps the newest value of every attribute that has a forwarding interval
// ("messages" in the configuration). A one-second timer sends each kept value whenever
// its interval has passed since it was last sent, counted in seconds of system uptime,
// so a value that stops changing is still repeated. A value counts as sent only once its
// command is written: one that found sentrad's socket full goes out at the next tick.
// Connecting never waits: a sentrad too busy to take the connection (its queue of new
// connections is full) is tried again at the next tick, as is one that went away.
// One command per line: "gptxt " name "," template with its first "%attr" and first
// "%value" filled in. Names and values come from the adapter and may hold any byte: their
// control bytes become '?', so that one value is always one command line, never more.
#pragma once

#include "config.h"
#include "frame_writer.h"
#include "message.h"
#include "socket.h"

#include <functional>
#include <map>
#include <string>
#include <utility>

namespace canbus {

class ccontrol : public observer, public socket {
public:
    static constexpr const char *admin_socket = "/var/spool/gpio_admin.sock";

    // `messages`: which attributes go out, and how often.
    explicit ccontrol(const std::string &name = "CAN", const std::string &tmpl = "%attr,%value",
                      const std::string &path = admin_socket, message_intervals messages = {});
    ~ccontrol() override;

    void open() override;            // connect; throws std::runtime_error unless busy
    void update(message &m) override;
    void tick();                     // what the one-second timer does

    std::string command(const std::string &attribute, const std::string &value) const;
    void set_uptime(std::function<long()> uptime) { uptime_ = std::move(uptime); }

    static long system_uptime();     // whole seconds from /proc/uptime

private:
    static void on_timer(void *context);
    bool send(const std::string &attribute, const std::string &value); // true: written

    std::string name_, template_, path_;
    message_intervals messages_;
    std::map<std::string, std::pair<long, std::string>> values_; // attribute -> (last sent, value)
    std::function<long()> uptime_ = system_uptime;
    unsigned int timer_ = 0;
    bool retry_ = false;             // not connected: connect again at the next tick
    frame_writer writer_;
};

} // namespace canbus
