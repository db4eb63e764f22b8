// Records of the modems and the SMS command channel.
#pragma once

#include "config/action.h"
#include "runtime/child.h"

#include <deque>
#include <string>
#include <vector>

struct sentrad_context;
struct modem_record;

// The carrier watch tags its AT exchanges with the address of this member, so they are
// never taken for (or cancelled with) the bring-up's, which use the record's address.
struct modem_watch_tag {
    modem_record *modem = nullptr;
};

// Known SIM: IMSI text (a leading "-" matches any SIM) and the PPP unit to use.
struct modem_imsi {
    std::string imsi; // at most 19 characters
    int unit = 0;
};

// One of "modem1", "modem2". Settings from [ppp], [wan], [modem]; run-time state of the
// bring-up and the carrier watch.
struct modem_record {
    child_owner owner; // first: the child runner's view (power, dial scripts, pppd)
    sentrad_context *context = nullptr;
    // [ppp]
    bool ppp_start = false;
    bool restart = false;
    bool hold_nocarrier = false;
    int timeout = 0;
    // [wan]
    bool wan_start = false;
    bool chat_verbose = false;
    // [modem]
    std::string name; // non-empty: declared by a [modem] section
    int gpio = 0;
    int disable = 0;
    int cmd_on = 0;
    int band = 0;
    bool disable_roaming = false;
    int slot = 0;
    std::string sim_pin;
    bool has_sim_pin = false;
    bool wait_for_sim = false;
    std::string ctrl; // AT device base path; empty: no SMS polling
    std::vector<modem_imsi> imsi;
    // run-time
    int attempts_left = 0;
    int ppp_unit = -1; // pppd unit, in WAN mode the N of "wwan<N>"; -1: none chosen yet (the slot)
    int make = 0;          // 0 unknown yet, 1 Sierra, 2 u-blox, 3 Huawei, -1 other
    int home_network = 0;
    int imsi_repeats = 0;   // further IMSI reads when one fails
    std::string pin_answer; // the modem's answer to the PIN entry
    int watch_fd = -1;     // carrier-watch netlink socket
    unsigned sequence = 0; // carrier-watch request number
    modem_watch_tag watch_tag; // carrier-watch context queries
};

// The 244-byte record on the SMS sockets.
struct sms_message {
    int length;
    char phone[35];
    char text[200];
    char pad;
    int slot;
};
static_assert(sizeof(sms_message) == 244, "SMS socket record is 244 bytes");

// [sms] settings, the SMS commands and the state of the command dispatcher.
struct sms_settings {
    child_owner owner; // first: one command child at a time
    sentrad_context *context = nullptr;
    bool start = false;
    int interval = 0;
    bool send_answer_back = false;
    std::vector<std::string> answer_to;  // numbers, at most 34 characters each
    std::vector<std::string> authorised; // numbers, at most 34 characters each
    bool sender_as_text = false;
    std::string sender;                   // sender of the message being handled
    int current_slot = 0;                 // modem of the message being handled
    std::deque<sms_message> queue;        // received, not yet handled (bounded)
    std::string output;                   // what the running command printed so far
    bool output_watched = false;          // its output descriptor is in the loop
};
