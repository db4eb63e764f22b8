// String tools shared by the configuration layer, the filter library, busvard and quarn.
//
// All functions work on byte strings of any content (NUL bytes included), use the
// C locale's character classes, keep no state and never throw on any input.
#pragma once

#include <string>
#include <vector>

// Splits `text` at any character of `delimiters` and appends the pieces to `out`
// (never cleared). Pieces are stripped of " \t\n" at both ends; a piece of only those
// characters is dropped; two adjacent delimiters inside the text give one empty piece;
// leading and trailing delimiters give nothing.
void tokenize(const std::string &text, std::vector<std::string> &out, const std::string &delimiters);

void skipwhite(std::string &s);       // strips leading and trailing spaces (not tabs)
void chop(std::string &s, int count); // removes the last `count` characters (all when shorter)
void chopcrlf(std::string &s);        // removes every trailing CR and LF
std::string mytolower(const std::string &s);
std::string hexdump(const std::string &s); // "%02x " per byte: "b5 62 "
// `s` with every control byte (below 0x20, and 0x7F) replaced by `with`: outside text on
// its way into a line-based channel (a command, a log line) can then never end the line
// or start another one.
std::string nocontrols(std::string s, char with = '?');

// Compares the first `count` positions; "?" on either side matches any byte and a
// position past the end of a string reads as 0. Returns 0 when equal, else the 1-based
// position of the first difference, negative when the pattern byte is the smaller
// (unsigned). The case-insensitive form can trace each step on standard output.
int strncasecmpwld(const std::string &pattern, const std::string &text, unsigned count, int trace);
int strncmpwld(const std::string &pattern, const std::string &text, unsigned count);

#include "strton.h"
