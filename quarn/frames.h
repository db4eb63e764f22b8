// The texts quarn writes to the tracking server. Each is sent as one write, no line end.
// Every message starts with H: the bytes 0xA3 0xA3 '.'.
#pragma once

#include <string>

extern const std::string vesko_head; // H

// H "IR0" "IDENT=" id ",ID=" sha256(id) "@"
std::string init_message(const std::string &id);
// H "LR0" "IDENT=" id ",NAME=" user ",PW=" sha256(password nonce) nonce "@"
std::string login_message(const std::string &id, const std::string &user, const std::string &password,
                          const std::string &nonce);
std::string keepalive_message(); // H "AR0"

// Inner frame: H "2" seq(%02X) len(%04X) "0000" total(%04X) record crc16(record)(%04X),
// at most 1023 bytes.
std::string air_message(int sequence, const std::string &record);
// Outer frame: H "MS" len(%08X) "," uuid ",0@" hex crc16(hex)(%04X); hex = the air message,
// every byte as two upper-case hex digits.
std::string ms_message(const std::string &uuid, const std::string &air);

std::string to_hex(const std::string &bytes); // upper case
