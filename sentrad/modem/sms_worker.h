// Inside the SMS/AT worker process: its modems, the listing of received messages and
// their delivery to the daemon.
#pragma once

#include <string>
#include <vector>

// One modem as the worker sees it: device base path and slot, as configured at the fork.
struct worker_modem {
    int number = 0;   // 0 or 1: names the sockets "/var/run/gpio_at%d.sock", ...
    std::string ctrl; // AT device base path; empty: not polled for messages
    int slot = 0;
    int at_fd = -1, send_fd = -1; // listening sockets
};

// One entry of an "at+cmgl" listing in text mode.
struct sms_listed {
    int index = 0;
    std::string sender; // "+", letters, digits and blanks only; at most 34 characters
    std::string text;   // at most 199 characters
};

// The entries of a listing, in listing order (only up to its last "\r\n\r\nOK").
// A message text may itself hold lines that look like entries, so the listing only
// names the indexes to read; sender and text come from sms_parse_read.
std::vector<sms_listed> sms_parse_listing(const std::string &answer);

// The answer to "at+cmgr=<index>" in text mode: the "+CMGR:" header names the sender
// (second field, quotes honoured), the text is everything after the header line up to the
// final "\r\n\r\nOK". False (and `read` untouched) when the answer has neither.
// `read.index` is left as it is.
bool sms_parse_read(const std::string &answer, sms_listed &read);

// Timer callback: lists the modem's messages and hands each one to the daemon, deleting
// it from the modem only once the daemon has taken it (data: worker_modem).
void sms_poll(void *modem);
