// `detection`: which adapter is on the serial port?
//
// Every candidate adapter runs at once on its own pseudo-terminal. Bytes from the real
// port go to every candidate; whatever a candidate writes (its requests) goes back to
// the real port. Six seconds in, every candidate asks for the adapter's identification.
// The first candidate that decodes a message wins; after 10 s without one the answer is
// "unknown". The probe runs in a nested event loop and leaves the loop empty behind it.
#pragma once

#include "serial.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace canbus {

class detection : public serial {
public:
    using factory = std::function<std::unique_ptr<serial>()>;

    // Candidates by name, tried side by side: "squarell", "vimcom".
    detection();
    explicit detection(std::map<std::string, factory> candidates);
    ~detection() override;

    // Returns "vimcom", "squarell" or "unknown". Throws what opening a port throws.
    std::string detect(const std::string &device, int baud_rate);

    void update(message &m) override;   // a candidate decoded something
    void data_received() override;      // real port -> every candidate

    // How the nested loop is run; tests drive it round by round.
    void set_loop(std::function<void()> run) { run_loop_ = std::move(run); }

    // Relays between one candidate and the real port.
    class obs : public observer, public subject {
    public:
        explicit obs(const std::string &name) : name_(name) {}
        void update(message &m) override;

    private:
        std::string name_;
    };

private:
    static void on_master(int fd, void *context1, void *context2);
    static void on_identify(void *context);
    static void on_timeout(void *context);
    void release();

    std::map<std::string, factory> candidates_;
    std::vector<int> masters_;
    std::vector<std::pair<std::unique_ptr<serial>, std::unique_ptr<obs>>> probes_;
    std::string found_ = "unknown";
    bool decided_ = false;
    std::function<void()> run_loop_;
};

} // namespace canbus
