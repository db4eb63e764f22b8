// Records of the digital I/O: outputs, PIC watchdog, inputs and buttons, switch ports.
//
// Filled by the configuration reader and kept in the daemon context; the I/O code polls
// and drives them. Levels are active low: 0 is pressed / on, 1 released / off.
#pragma once

#include "config/action.h"
#include "runtime/child.h"

#include <ctime>
#include <list>

struct sentrad_context;
struct sys_timer;

// Power and status outputs: written every 2 ticks with value_fn(value).
struct gpio_output {
    bool enabled = false;
    int gpio = 0;
    int fd = -1;
    int (*value_fn)(int value) = nullptr;
    int value = 0;
};

struct gpio_watchdog {
    bool start = false; // PIC link opened and watchdog armed at start-up
    int gpio_on = 0;
    int gpio_feed = 0;
    int cmd_on = 0;
    int interval = 0;   // non-zero: the feed timer feeds
};

// One polled line: ignition, a button or a numbered input. The owner fields allow one
// action child at a time.
struct gpio_input {
    child_owner owner;               // first: the child runner's view of this record
    sentrad_context *context = nullptr;
    int fd = -1;                     // GPIO device, <= 0 when not open
    gpio_action_list actions;        // press-duration actions of a button
    int gpio = 0;
    unsigned char level = 0;         // last accepted level
    timespec press{}, release{};     // CLOCK_MONOTONIC; zero when not set
    sys_timer *shutdown_timer = nullptr;
    int counter[2] = {0, 0};         // polls that saw level 0 / 1 while the level differs
    int threshold[2] = {0, 0};       // extra equal polls before level 0 / 1 is accepted
    gpio_action action[2];           // run on a change to level 0 / level 1
    bool has_action[2] = {false, false};
    int number = 0;                  // numbered inputs: k of input<k>
};

// [gpio] values that only matter at start-up or are merely kept.
struct gpio_io_settings {
    int ign_boot = 0; // > 0: remembered ignition level at start-up is ign_boot % 2
    int gpio_off = 0;
    bool debug = false;
};

// Ethernet switch port whose link LED line is watched for DHCP rebinding. At most one
// switch script per port runs at a time; changes meanwhile run it once more afterwards.
struct switch_port {
    child_owner owner;               // first: the script's exit finds its port
    bool rerun = false;              // a change came while the script ran
    sentrad_context *context = nullptr;
    int fd = -1;
    bool dhcp_rebind = false;
    int gpio = 0;
    int level = 0;
    int port = 0; // 0 ... 3
};
