// Seams of the modem bring-up for tests: where its files are, and what runs the
// power-cycle command. The defaults are the device's.
#pragma once

#include "runtime/child.h"

#include <string>

struct modem_paths {
    std::string lock_dir = "/var/lock";          // "sms<N>", "modem", "modem<N>"
    std::string run_marker = "/var/run/tessaro.run";
    std::string dev_dir = "/dev";                // "tsctrl<N>", "tsmodem<N>"
    std::string gpio = "/usr/bin/gpio";
    std::string wan_script = "/etc/init.d/S45wan.sh"; // "start" / "stop"; marker "<lock_dir>/ppp0"
    std::string ifname_dir = "/var/db";          // "ifname_wwan<N>": current name of wwan<N>
};
modem_paths &modem_bringup_paths(void);

// Runs a power-cycle command for the modem's owner (default exec_single).
typedef int (*modem_runner)(child_owner *owner, const char *command, int use_shell);
void modem_bringup_set_runner(modem_runner runner); // null: exec_single

// WAN mode: renames the interface that started as "wwan<from>" to "wwan<to>"; 0 or -1 (errno).
int modem_wan_rename(int from, int to);

// Process-wide counters of the bring-up (shared by both modems).
int modem_bringup_retries(void);
int modem_bringup_backoff(void);
void modem_bringup_reset_counters(void);
