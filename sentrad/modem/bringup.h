// Seams of the modem bring-up for tests: where its files are, and what runs the
// power-cycle command. The defaults are the device's.
#pragma once

#include "runtime/child.h"
#include "runtime/loop.h"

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

// The text of a lock file (its first 120 bytes, a link not followed); empty when the file is
// missing, unreadable or empty.
std::string modem_lock_text(const std::string &lock);

// Process-wide counters of the bring-up (shared by both modems).
int modem_bringup_retries(void);
int modem_bringup_backoff(void);
void modem_bringup_reset_counters(void);

// Deletes every timer of `callback` with `data`. A one-shot timer stays listed after it fired
// until it is deleted: every timer callback of the bring-up and the carrier watch deletes its
// own (and any twin), so that retries over days do not pile up timers.
void modem_drop_timers(sys_timer_callback callback, void *data);

// The power-cycle step with status 0 as a one-shot timer callback on a modem_record; it deletes
// its own timer first. The bring-up chain and the carrier watch each schedule their own
// instance, so that each takes back only the cycle it asked for.
enum class modem_cycle_by { bringup, watch };
template <modem_cycle_by who> void modem_power_cycle_timer(void *modem);
extern template void modem_power_cycle_timer<modem_cycle_by::bringup>(void *);
extern template void modem_power_cycle_timer<modem_cycle_by::watch>(void *);
