// The daemon's own status inside the GPS stream: the periodic GPTXT items of the key
// `gptxt` (interval in seconds, action) and the output of commands cut into sentences.
//
// Built-in items: "GPI" (IO sentence: ignition, reset button and the numbered inputs),
// "DIP" (the short form of the admin command "dips") and "WLAN" (one sentence per access
// point that "wpa_cli scan_results" lists). Any other action is a command line whose
// output becomes sentences once it has ended. Everything goes through the GPTXT
// sanitising, so texts from outside (SSIDs, command output) cannot break the stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct gps_service;

// One-second tick (loop timer; data: the daemon context).
void gpio_gptxt_tick(void *ctx);

// The built-in items, one run each.
void gpio_gptxt_gpi(gps_service *service);
void gpio_gptxt_dip(gps_service *service);
void gpio_gptxt_wlan(gps_service *service);

// Command output as sentence texts: every line in pieces of at most 70 characters, a piece
// that continues a cut line with the prefix "CONT," (counted in the 70); the text after
// the last line feed last, one empty text when there is none.
std::vector<std::string> gpio_gptxt_output_pieces(std::string_view output);
// The WLAN text of one line of "wpa_cli scan_results" ("" when the line lists no access
// point): "WLAN,<ssid>,<bssid>,<frequency>,<signal>".
std::string gpio_gptxt_wlan_text(std::string_view line);

// Runs a command line (through the shell when use_shell) and injects its output as
// sentences when it has ended. At most GPTXT_COMMANDS_MAX run at once; 0, or < 0 when it
// could not be started (logged).
constexpr int GPTXT_COMMANDS_MAX = 8;
int gpio_gptxt_run_command(gps_service *service, const char *command, int use_shell);
