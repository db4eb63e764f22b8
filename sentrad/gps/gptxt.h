// $GPTXT sentences: the system's own text inside the GPS stream. A sentence is
// "$GPTXT," + content + "*" + checksum + CR LF; the checksum is the XOR of every byte
// between "$" and "*", as two lower-case hexadecimal digits, so NMEA readers on the
// outputs accept it like any receiver sentence.
//
// Built here and used by the "TSCTL," replies of in-band control (inband.h), the periodic
// IO/DIP/WLAN items and command output pieces (gptxt_items.h); the queue keeps every
// $GPTXT it carries for the GPTXT file (gptxt_store.h).
#pragma once

#include <string>
#include <string_view>

struct gps_service;

// Text of an injected sentence is cut to this many characters.
constexpr int GPTXT_TEXT_MAX = 70;

// Two lower-case hexadecimal digits of the XOR of `body` (the bytes between "$" and "*").
std::string gpio_gptxt_checksum(std::string_view body);

// Content of a sentence comes from outside (vehicle values, command output, replies to
// in-band commands, SSIDs from the air). A line end, a "$" or "!" (a sentence start), a
// "*" (the checksum mark) or any other control byte inside it would let it end the
// sentence early or forge another one for the NMEA readers on the outputs (quarn cuts at
// CR). Each such byte becomes GPTXT_SAFE_CHAR, one for one (the length stays), the same
// mark busvard puts in place of control bytes.
constexpr char GPTXT_SAFE_CHAR = '?';
void gpio_gptxt_make_safe(std::string &content);

// The complete sentence for `content` (made safe as above); empty when out of memory
// (logged). Every $GPTXT the daemon sends is built here.
std::string gpio_gptxt_get_string(std::string_view content);

// Queues "$GPTXT," + text (cut to 70 characters) as a message of the GPS stream; it
// reaches the outputs with the next drain. Nothing happens while the service has no
// queue (receiver never opened).
void gpio_gptxt_inject(gps_service *service, std::string_view text);

// Admin command "gptxt" [text]: injects the argument; without one it does nothing.
// Never replies. Handler after the admin contract (data: its admin_request).
void gpio_gps_cmd_gptxt(void *request);
