/*
 * Reads the command line into the settings with getopt and prints the usage text.
 */
#include "options.h"

#include "config.h"
#include "strtools.h"

#include <unistd.h>

namespace canbus {

bool parse_options(config &cfg, int argc, char **argv)
{
    optind = 0; // full re-initialisation, so the parser can run more than once
    // getopt prints no messages of its own; unknown options and missing arguments come back as '?'
    // and reach the default case.
    opterr = 0;
    int c;
    // A letter followed by a colon takes an argument; -p sets the lock-file path.
    while ((c = getopt(argc, argv, "c:hsDd:Pr:p:")) != -1) {
        switch (c) {
        case 'c': cfg.config_file = optarg; break;
        case 's': cfg.simulation = true; break;
        case 'D': cfg.dump_only = true; break;
        case 'd': cfg.serial_device = optarg; break;
        case 'P': cfg.one_message = true; break;
        // The rate is parsed as decimal; a rate the port code does not list falls back to 9600
        // when the port is opened.
        case 'r': cfg.baud_rate = strton<int>(optarg, std::dec); break;
        case 'p': cfg.pid_file = optarg; break;
        default: return false; // -h, unknown option, missing argument
        }
    }
    return true;
}

void usage(std::ostream &out, const std::string &program)
{
    out << "Usage: " << program << " [-hsDP] {-c config] " << "[-d dev] [-r rate] " << "\n"
        << "\t-h\tShow this help\n"
        << "\t-s\tStart busvard simulation\n"
        << "\t-c config\tUse this file as config file " << "(default: /etc/tessaro.conf)\n"
        << "\t-D\tDump config and terminate\n"
        << "\t-P\tGenerate one message and terminate\n"
        << "\t-d dev\tUse serial device dev " << "(default: /dev/ttymxc1\n"
        << "\t-r rate\tBaud rate for serial device (default: 9600)\n";
    // Flushed so the text appears even when the program returns right after.
    out.flush();
}

} // namespace canbus
