// The command line: getopt "c:hsDd:Pr:" plus -p, the lock-file path.
//
// parse_options() fills the settings and returns false when the usage text is to
// be shown (-h, an unknown option or a missing argument). usage() prints it.
#pragma once

#include "config.h"

#include <ostream>
#include <string>

namespace canbus {

bool parse_options(config &cfg, int argc, char **argv);
void usage(std::ostream &out, const std::string &program);

} // namespace canbus
