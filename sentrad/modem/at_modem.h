// The AT dialogue of the SMS/AT worker with one modem's command port: opening the
// serial line, the lock files of other modem users, command and answer, the recovery of
// a confused modem, text mode and sending a text message.
//
// These calls wait for the modem (each with its own time-out): only the worker, whose
// whole job is to serialise the modem dialogues, uses them. Everything a modem answers
// is untrusted: answers are bounded in size and time.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

// Milliseconds of a CLOCK_MONOTONIC reading, for the dialogue's deadlines. 64 bits: on
// the device a long holds only 24.8 days of milliseconds, and uptimes grow longer.
std::int64_t at_milliseconds(const timespec &t);

// Result of a transaction: the last line beginning with OK, ">" or ERROR decides.
enum { AT_OK = 0, AT_PROMPT = 1, AT_ERROR = 2, AT_OTHER = 3, AT_NO_ANSWER = -1 };

// Lock of "base" (for example "/var/lock/sms") for the modem in `slot`: held while the
// file "base" exists, or "base<slot>" names a live process (a stale one is removed).
bool at_lock_held(const char *base, int slot);

// Opens "<base><slot>" as a raw 38400-baud line and, when asked, switches the modem to
// text mode. The descriptor, or -1 (logged; purpose is "for AT cmd", "for SMS send"...).
int at_open_modem(const std::string &base, int slot, const char *purpose, bool text_mode);

// Writes all of `bytes`: 0, or the error number + 1000.
int at_write(int fd, const std::string &bytes);
// Collects the answer until the modem is silent for timeout_ms (wait_all), or until it
// is silent for 250 ms after it started talking. False when nothing came or reading failed.
bool at_receive(int fd, int timeout_ms, bool wait_all, std::string &answer);
int at_classify(const std::string &answer);
// Write, read, classify: AT_OK ... AT_OTHER, AT_NO_ANSWER, or a write error + 1000.
int at_transaction(int fd, const std::string &command, int timeout_ms, bool wait_all, std::string *answer = nullptr);

bool at_recover(int fd);       // "at", then ESC, up to 3 rounds
int at_text_mode(int fd);      // "at+cmgf=1" with recovery; AT_OK on success
// Sends one text message: number, prompt, text, Ctrl-Z. 0, or -1 (logged).
int at_send_sms(int fd, const std::string &phone, const std::string &text);

// What may go between the prompt and Ctrl-Z: the text without control bytes (a Ctrl-Z
// or ESC would end or cancel the message) except line feeds.
std::string at_sms_clean_text(const std::string &text);
// A number that can stand between the quotes of "at+cmgs": "+", digits, letters, blanks.
bool at_phone_acceptable(const std::string &phone);
