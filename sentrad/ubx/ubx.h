// The UBX engine's entry points used by the receiver ingest.
#pragma once

struct gps_service;

// A complete frame from the receiver (sync bytes, class, id, length, payload, checksum).
// 0: consumed, it does not reach the queue; anything else: forward it.
int ubx_handle_frame(gps_service *service, const unsigned char *frame);
// Starts the transfer of the configured AssistNow file to the receiver.
void ubx_assist_start(gps_service *service);
