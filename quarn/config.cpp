/*
 * Fills the config record from the command line and from the "quarn" section of the configuration
 * file. parse_args sets myself, the file paths, id and the dump flag, and chooses the action. load
 * opens the file through libconfig and lets key store each value it recognises into the record
 * passed as context. Numbers go through config_number, so bad or negative text becomes 0; target
 * and listen values with too few fields are logged and skipped.
 */
#include "config.h"

#include "log.h"

#include <libconfig.h>
#include <strtools.h>

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

// Assigning a default-constructed record restores every field, including clearing targets.
void config::reset() { *this = config(); }

int config_number(const std::string &text)
{
    const int n = strton<int>(text, std::dec);
    return n < 0 ? 0 : n;
}

std::string config::pid_file_path() const
{
    // Example: with myself set to "quarn" and no -p option, the result is /var/run/quarn.pid.
    return pid_file.empty() ? "/var/run/" + myself + ".pid" : pid_file;
}

config::action config::parse_args(int argc, char *const argv[])
{
    if (argc > 0 && argv[0]) {
        std::string path = argv[0];
        const auto slash = path.rfind('/');
        // myself is argv[0] without its directory: "/usr/bin/quarn" gives "quarn".
        myself = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    optind = 0; // full re-initialisation, so the command line can be parsed more than once
    // Setting opterr to 0 stops getopt from printing its own messages; unknown options still come
    // back and lead to usage.
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "c:hDPi:p:")) != -1) {
        switch (c) {
        case 'c':
            config_file = optarg;
            break;
        case 'i':
            id = optarg;
            break;
        case 'p':
            pid_file = optarg;
            break;
        case 'D':
            dump = true;
            break;
        default: // -h, -P, unknown option, missing argument
            // Returning here leaves the remaining options unread.
            return action::usage;
        }
    }
    return dump ? action::dump : action::run;
}

void config::print_usage() const
{
    std::printf("Usage: %s [-hsDP] {-c config] [-d dev] [-r rate] \n", myself.c_str());
    std::printf("\t-h\tShow this help\n");
    std::printf("\t-c config\tUse this file as config file (default: /etc/tessaro.conf)\n");
    std::printf("\t-i id\tSet ID to use when talking to QUARN server\n");
    std::printf("\t-D\tDump config and terminate\n");
    std::fflush(stdout);
}

void config::print_dump() const
{
    std::fprintf(stderr, "*************************************\n"
                         "quarn tool config dump\n"
                         "-------------------------------------\n"
                         "config file: %s\n"
                         "myself: %s\n"
                         "*************************************\n",
                 config_file.c_str(), myself.c_str());
}

bool config::load()
{
    libconfig file(config_file);
    if (!file.isopen())
        throw std::runtime_error("Could not open config file " + config_file);
    // key receives this record as its context pointer; keys it does not recognise leave the record
    // unchanged.
    file.parse_section("quarn", &config::key, this);
    return start;
}

int config::key(const std::string &, const std::string &key, const std::string &value, void *context)
{
    config &c = *static_cast<config *>(context);
    std::vector<std::string> e;
    if (key == "start") {
        c.start = value == "yes";
    } else if (key == "logging") {
        c.logging = value == "yes";
    } else if (key == "target") {
        tokenize(value, e, ":");
        if (e.size() < 2) {
            qlog(LOG_WARNING, "Target '%s' has no port, ignored\n", value.c_str());
            return 0;
        }
        // Example: "srv:7000" maps srv to port 7000. The 16-bit cast wraps larger numbers, so
        // 70000 becomes 4464.
        c.targets.emplace(e[0], static_cast<std::uint16_t>(config_number(e[1])));
    } else if (key == "retry") {
        c.retry = config_number(value);
    } else if (key == "listen") {
        tokenize(value, e, ",:");
        if (e.size() < 3) {
            qlog(LOG_WARNING, "Listen value '%s' incomplete, ignored\n", value.c_str());
            return 0;
        }
        c.listen_kind = e[0];
        c.listen_address = e[1];
        c.listen_port = static_cast<std::uint16_t>(config_number(e[2]));
    } else if (key == "interval") {
        c.interval = config_number(value);
    } else if (key == "id") {
        // A value wrapped in angle brackets, such as "<id>", leaves id unchanged.
        const bool placeholder = value.size() >= 2 && value.front() == '<' && value.back() == '>';
        if (!placeholder)
            c.id = value;
    } else if (key == "username") {
        c.username = value;
    } else if (key == "password") {
        c.password = value;
    } else if (key == "retransmit") {
        c.retransmit = value == "yes";
    } else if (key == "coordinates") {
        c.coordinates = value;
    } else if (key == "source") {
        // A bare address keeps the previous port; "addr:port" sets both, and a value with more
        // fields sets only the address.
        tokenize(value, e, ":");
        if (!e.empty())
            c.source_address = e[0];
        if (e.size() == 2)
            c.source_port = static_cast<std::uint16_t>(config_number(e[1]));
    }
    return 0;
}
