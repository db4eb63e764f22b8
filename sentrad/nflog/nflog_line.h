// The command line of one firewall-script run: NFLOG_NAME='value' assignments in front
// of the script text, for /bin/sh -c.
//
// Every value is safe inside its single quotes: a quote becomes '\'' and a control byte
// becomes "_", so a packet (payload, or a prefix or interface name chosen by whoever set
// up the rule or the interface) can never end the quoting and add commands. The line
// never exceeds NFLOG_LINE_MAX bytes: only the payload value is shortened to fit, at a
// byte of the packet, so no quoted value is ever cut open; the script text stays whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

enum { NFLOG_LINE_MAX = 1499 }; // what a 1500-byte buffer holds besides its final zero

// One logged packet as the library reports it.
struct nflog_packet_view {
    std::string_view prefix;                  // the rule's log prefix
    std::string_view indev, outdev;           // interface names; empty: none
    const unsigned char *hwhdr = nullptr;     // link-layer header (destination, source MAC)
    std::size_t hwhdr_len = 0;
    long sec = 0, usec = 0;                   // time stamp (the caller fills in "now" if none)
    bool has_packet_hdr = false;              // the hardware protocol below is known
    unsigned hw_protocol = 0;                 // 0x0800 IPv4, 0x86DD IPv6
    const unsigned char *payload = nullptr;   // the network-layer packet
    std::size_t payload_len = 0;
};

// 'value' with the quote escaped and control bytes replaced, ready for the shell.
std::string gpio_nflog_quote(std::string_view value);

// The whole line, or nothing when the script text and the variables that cannot be
// shortened do not fit in NFLOG_LINE_MAX bytes (the caller logs and skips the packet).
// payload_length: the configured maximum of NFLOG_PAYLOAD bytes (negative counts as 0).
std::optional<std::string> gpio_nflog_build_line(const nflog_packet_view &packet, int payload_length,
                                                 std::string_view script);
