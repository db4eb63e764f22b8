// The text side of SMS commands: sender normalisation, command-word matching, command
// templates, the status answer and the "fakesms" argument. Pure functions: no loop, no
// sockets. Everything they get comes from a text message, so from anybody.
#pragma once

#include <string>
#include <vector>

// A sender in international form ("+" and 11 digits) is kept. Otherwise, with as_text, a
// sender of digits only is decoded as decimal character codes (groups of three digits
// when the group starts with "1", else two; at most 31 characters; a control code shows
// as "?"); without as_text, a sender that is not digits only is encoded as the decimal
// codes of its characters (stopping once 60 digits are written).
std::string gpio_sms_normalise_sender(const std::string &sender, bool as_text);

// The text with every white-space character replaced by "_".
std::string gpio_sms_underscored(const std::string &text);

// Does the command word (up to its first "%") begin the underscored text?
bool gpio_sms_word_matches(const std::string &word, const std::string &underscored);

// A shell word that the shell reads back as exactly `word`: single-quoted.
std::string gpio_shell_quote(const std::string &word);

// The command line of a template command word (one containing "%"): "%1".."%9" insert
// the words of the argument string, "%@" the whole argument string and a blank, "%x" the
// character x, "%0" nothing. Every inserted piece is quoted for the shell, so a message
// can never add commands or redirections of its own.
std::string gpio_sms_expand(const std::string &word, const std::string &command, const std::string &text);

// "Ignition: on\n" and "Input k: off\n" per input (levels: 0 on, else off), while the
// text stays below 160 characters.
std::string gpio_sms_status_text(unsigned char ignition, const std::vector<unsigned char> &inputs);

// The argument of "fakesms": [" or ']number[" or '] text. True with number (cut to 31)
// and text (cut to 194); false with the usage text to reply.
bool gpio_sms_parse_fake(const std::string &argument, std::string &number, std::string &text, std::string &usage);
