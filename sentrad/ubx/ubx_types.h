// State of the UBX engine, kept in the GPS service record: configuration messages
// waiting for the receiver's acknowledgement, the AssistNow transfer, and what the
// receiver last told about its firmware and its NMEA output rates.
#pragma once

#include <array>
#include <list>
#include <optional>
#include <string>
#include <vector>

struct gps_service;
struct sys_timer;

// A sent CFG message (or id 0x13) that the receiver has not acknowledged yet.
struct ubx_pending {
    gps_service *service = nullptr;
    std::vector<unsigned char> payload;
    unsigned char cls = 0, id = 0;
    int resends = 0;
    sys_timer *timer = nullptr; // one-shot resend timer, data: this entry
};

// First four payload bytes of a CFG-MSG answer: class, id, rate on port 0, on port 1.
using ubx_rate_answer = std::array<unsigned char, 4>;

struct ubx_state {
    std::list<ubx_pending> pending; // oldest first; entries keep their address

    int assist_file = -1;   // AssistNow data file while a transfer runs
    int assist_client = 0;  // our own duplicate of the requester's descriptor, 0: log only
    bool assist_end = false; // the end marker has gone out
    sys_timer *assist_watchdog = nullptr;

    std::optional<std::string> sw_version, hw_version, rom_version;
    // Per NMEA message id 0..15; created by the first answer (entries unanswered so far
    // read as id 255, which the query reports as a failure).
    std::optional<std::array<ubx_rate_answer, 16>> rates;
};
