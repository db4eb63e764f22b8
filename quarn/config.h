// quarn's settings: the command line and the "quarn" section of the configuration file.
//
// start-up owns the one record and hands the protocol and its connection what they need
// when it makes them (protocol_settings()); the server's set-interval command then
// changes the protocol's own copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class config {
public:
    enum class action { run, usage, dump };

    // Options "c:hDPi:p:"; -h, -P, unknown options and missing arguments ask for the usage.
    action parse_args(int argc, char *const argv[]);
    void print_usage() const; // to standard output
    void print_dump() const;  // to standard error

    // Reads the "quarn" section; throws std::runtime_error when the file cannot be opened.
    // Returns the start flag.
    bool load();

    // The key callback of the "quarn" section (always 0).
    static int key(const std::string &section, const std::string &key, const std::string &value, void *context);

    void reset(); // back to the defaults (tests)

    bool start = false;
    std::string config_file = "/etc/tessaro.conf";
    std::string myself;
    bool logging = false;
    std::string id;
    std::map<std::string, std::uint16_t> targets; // host text -> port, first port of a host wins
    std::string source_address;
    std::uint16_t source_port = 0;
    int retry = 5;
    std::string listen_kind;
    std::string listen_address;
    std::uint16_t listen_port = 0;
    int interval = 10;
    bool dump = false;
    std::string username;
    std::string password;
    bool retransmit = false;
    std::string coordinates = "WGS84 microdegrees";
    std::string pid_file; // empty: "/var/run/<myself>.pid"

    std::string pid_file_path() const;
};

// A decimal configuration number: unreadable text gives 0, a negative number gives 0.
int config_number(const std::string &text);
