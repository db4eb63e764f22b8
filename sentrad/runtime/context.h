// The daemon context: one record, created zeroed in main and shared by pointer with
// every sentrad subsystem. Each subsystem owns its member; the configuration reader
// fills the settings. Members in the order the subsystems are brought up.
#pragma once

#include "gps/gps_types.h"
#include "io/io_types.h"
#include "modem/modem_types.h"
#include "nflog/nflog_types.h"
#include "runtime/worker.h"

#include <list>
#include <optional>
#include <string>

struct sentrad_context {
    int admin_fd = -1;                  // administration socket
    gpio_output power;                  // [gpio] gpio_power
    gpio_output status;                 // [gpio] gpio_status
    gpio_watchdog watchdog;             // [watchdog]
    gpio_input ignition;                // [gpio] gpio_ign, ignition
    gpio_input reset_button;            // [gpio] gpio_but, button
    gpio_input mode_button;             // [gpio] gpio_mode, mode
    gpio_io_settings io;                // [gpio] ign_boot, gpio_off, debug
    switch_port ports[4];               // [switch]
    std::list<gpio_input> inputs;       // numbered inputs; records persist for the process
    sms_settings sms;                   // [sms]
    gpio_action_list sms_commands;      // SMS command words, ordered by N
    std::optional<gpio_action> catch_all;
    worker_child worker;                // SMS/AT worker process
    bool time_gps = false;              // [time] time_source begins with "gps"
    std::string time_source;
    int time_interval = 0;              // capped at 30
    modem_record modems[2];             // "modem1", "modem2"
    gps_service gps;                    // [gps]
    nflog_record nflog;                 // [firewall]

    // Modem selected by [ppp]/[wan] "modem" and by [modem] "name" for the keys that
    // follow; kept across sections and re-reads. Null: none.
    modem_record *ppp_modem = nullptr;
    modem_record *modem_section_modem = nullptr;
};

// Process-wide state of the daemon.
extern bool sentrad_running;     // set just before the main loop starts
extern bool sentrad_terminating; // set when the terminate handler starts
extern std::string sentrad_config_path;
extern sentrad_context *sentrad_ctx; // for signal-time code
extern int sentrad_sms_fd;           // SMS receive socket, -1 when closed
extern std::string sentrad_program_name; // basename of argv[0]: syslog identity
