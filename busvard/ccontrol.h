// `ccontrol`: vehicle values into sentrad's GPS stream, as "gptxt" commands on its
// administration socket.
//
// update() keeps the newest value of every attribute that has a forwarding interval
// ("messages" in the configuration). A one-second timer sends each kept value whenever
// its interval has passed since it was last sent, counted in seconds of system uptime,
// so a value that stops changing is still repeated. One command per write:
// "gptxt " name "," template with its first "%attr" and first "%value" filled in.
#pragma once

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

    explicit ccontrol(const std::string &name = "CAN", const std::string &tmpl = "%attr,%value",
                      const std::string &path = admin_socket);
    ~ccontrol() override;

    void open() override;            // connect; throws std::runtime_error
    void update(message &m) override;
    void tick();                     // what the one-second timer does

    std::string command(const std::string &attribute, const std::string &value) const;
    void set_uptime(std::function<long()> uptime) { uptime_ = std::move(uptime); }

    static long system_uptime();     // whole seconds from /proc/uptime

private:
    static void on_timer(void *context);
    void send(const std::string &attribute, const std::string &value);

    std::string name_, template_, path_;
    std::map<std::string, std::pair<long, std::string>> values_; // attribute -> (last sent, value)
    std::function<long()> uptime_ = system_uptime;
    unsigned int timer_ = 0;
    bool lost_ = false;              // the connection broke after it had been made
};

} // namespace canbus
