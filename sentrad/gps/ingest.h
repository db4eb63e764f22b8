// Receiver ingest: the receive buffer, the cutting of the byte stream into messages (one
// NMEA sentence or one UBX frame each) and the message queue that the drain empties once
// a second.
#pragma once

#include <deque>
#include <string>
#include <vector>

struct gps_service;

// One read from the receiver is at most this many bytes.
constexpr int GPS_READ_MAX = 120;
// gps_bufsize <= 0 gives this capacity.
constexpr int GPS_DEFAULT_BUFSIZE = 512;

struct gps_ingest {
    std::vector<char> data; // the receive buffer: capacity bytes, allocated once
    int capacity = 0;
    int fill = 0;           // bytes held, always at the front
    std::deque<std::string> queue; // oldest first; each a private copy of one message
};

// Capacity for a gps_bufsize value. Never below one read: a smaller buffer could not
// take a full read even right after the overflow flush.
int gps_ingest_capacity(int bufsize);

// Event-loop callback of the receiver descriptor (data: the service).
void gpio_gps_reader(int fd, void *data);
// Appends `bytes` to the buffer (overflow flush first) and cuts what is complete.
// The reader's work after its read; also the entry point of the unit tests.
void gpio_gps_ingest_bytes(gps_service *service, const char *bytes, int length);

// Appends a copy to the queue: the reader's messages and every injected $GPTXT.
void gpio_gps_enqueue(gps_service *service, const char *bytes, int length);

// Periodic drain (loop timer, data: the service): time-sync pipe, class FIFOs, outputs.
void gps_drain(void *service);
