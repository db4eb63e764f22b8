// Pieces of the UBX engine shared between its files.
#pragma once

#include <cstddef>

struct gps_service;

// The receiver's answer to an AssistNow chunk (AID-ALP): non-zero byte 0 = accepted.
void ubx_assist_answer(gps_service *service, int accepted);

// Message names of the NMEA ids 0..15 used with class 0xF0 in CFG-MSG; ids 11 and 12 are
// unused ("-----").
constexpr int UBX_NMEA_NAMES = 16;
extern const char *const ubx_nmea_names[UBX_NMEA_NAMES];

// At most this many messages wait for an acknowledgement; beyond it the oldest is given up.
constexpr std::size_t UBX_PENDING_MAX = 64;

// An ACK-ACK (acked) or ACK-NAK naming message `id`: true when a pending entry took it
// (removed, or resent at once).
bool ubx_pending_answer(gps_service *service, unsigned char id, bool acked);
// Forgets every pending message and its timer.
void gpio_ubx_pending_clear(gps_service *service);
// Ends an AssistNow transfer that is running (termination).
void gpio_ubx_assist_stop(gps_service *service);

// Dead-reckoning frames: NAV-EKFSTATUS (0x01 0x40), CFG-EKF (0x06 0x12), ESF-MEAS
// (0x10 0x02), ESF-STATUS (0x10 0x10), ESF-ALG (0x10 0x14). The whole frame is
// 8 + length bytes. 0: consumed; anything else: forward.
int ubx_dr_frame(gps_service *service, const unsigned char *frame, std::size_t length);
// Stops the status watchdogs (termination).
void gpio_ubx_dr_stop(gps_service *service);
// Level names of the shared restart escalation.
extern const char *const ubx_restart_levels[3];
