// Configured actions: "N,ACTION" values resolved against the built-in action table.
//
// An action is either a built-in function (run by the subsystem that owns the record:
// inputs, SMS, GPTXT) or a shell command. Lists are ordered by N descending (unsigned);
// among equal N the newest entry comes first.
#pragma once

#include <string>
#include <vector>

enum class gpio_builtin {
    none,      // the action is the shell command
    cancel,    // CANCEL: postpone the pending shutdown
    off,       // OFF: schedule the shutdown in N seconds
    out_on,    // OUT_ON: PIC output on
    out_off,   // OUT_OFF: PIC output off
    sms_status,// SMS_STATUS: answer with ignition and input states
    gpi,       // GPI: inputs into the GPS stream
    wlan,      // WLAN: WLAN scan into the GPS stream
    dip,       // DIP: DIP switches into the GPS stream
    press_duration, // a button's release: pick the action by how long it was held
};

struct gpio_action {
    unsigned n = 0;                            // seconds, minimum press, interval or order
    gpio_builtin builtin = gpio_builtin::none; // a function when not none
    std::string command;                       // shell command when builtin is none
    std::string word;                          // SMS command word (SMS command list only)
    int counter = 0;                           // run-time count of periodic users (GPTXT)

    bool is_function() const { return builtin != gpio_builtin::none; }
};

typedef std::vector<gpio_action> gpio_action_list;

// Parses "N,ACTION" or "ACTION" (N = 0). Never fails: unknown names are shell commands.
gpio_action gpio_read_action(const char *value);

// Name of a built-in function ("CANCEL", ...), for messages; "" for none.
const char *gpio_builtin_name(gpio_builtin builtin);

// Empties a list (a re-read starts every list anew).
void gpio_init_list(gpio_action_list &list);

// Inserts before the first entry whose N is less than or equal to the new one's.
void gpio_list_insert(gpio_action_list &list, gpio_action action);
