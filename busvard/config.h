// The bridge's settings: defaults, the "canbus" section of the configuration file and
// the configuration dump.
//
// main owns the one record and hands each object the settings it needs when it makes it.
// Options are applied first, then the file, so a "source" key in the file wins over -d
// and -r. Keys are compared exactly; unknown
// keys are ignored. load() throws std::runtime_error when the file cannot be opened.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <utility>

namespace canbus {

// Forwarding (and polling) interval in seconds -> attribute name, as "messages" lists them.
using message_intervals = std::multimap<int, std::string>;

// Largest interval (> 0) configured for this exact name, or -1 when none.
int interval_of(const message_intervals &messages, const std::string &name);

class config {
public:
    void reset();                                   // back to the defaults (tests)
    void load();                                    // reads section "canbus" of config_file
    void apply(const std::string &key, const std::string &value); // one key of the section
    void dump(std::ostream &out) const;

    // Largest interval (> 0) configured for this exact name, or -1 when none.
    int interval_of(const std::string &name) const;

    bool start = false;
    std::string config_file = "/etc/tessaro.conf";
    std::string program = "busvard";
    std::string pid_file;                           // empty: "/var/run/" program ".pid"
    std::string source_type;
    std::string serial_device = "/dev/ttymxc1";
    int baud_rate = 9600;
    int default_interval = -1;
    bool simulation = false;
    message_intervals messages;
    bool logging = false;
    std::multimap<std::string, std::string> formats; // output name -> template
    // (remote address, protocol) -> (direction flag, local address)
    std::multimap<std::pair<std::string, std::string>, std::pair<std::string, std::string>> copiers;
    bool dump_only = false;
    bool one_message = false;

    std::string lock_path() const;
};

} // namespace canbus
