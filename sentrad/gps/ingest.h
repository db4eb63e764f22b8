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

// The queue holds at most this much memory between two drains (gps_queue_limit <= 0):
// far more than a 921600-baud line delivers in two seconds, far less than the memory of
// the device. A receiver gone wild (a fast USB line writing "$" without end) then costs
// dropped messages, never the daemon.
constexpr long GPS_QUEUE_LIMIT_DEFAULT = 4L << 20;
// What one queued message costs besides its bytes: its string record in the queue and
// the allocator's share of its copy.
constexpr long GPS_MESSAGE_OVERHEAD = 64;

struct gps_ingest {
    std::vector<char> data; // the receive buffer: capacity bytes, allocated once
    int capacity = 0;
    int fill = 0;           // bytes held, always at the front
    std::deque<std::string> queue; // oldest first; each a private copy of one message
    long queued_bytes = 0;  // memory the queue holds, counted as above
    // The queue's last message is a run of unrecognised receiver bytes that the next such
    // bytes may extend (nothing was queued after it and no drain has taken it).
    bool stray_open = false;
    unsigned long dropped = 0;       // messages dropped for a full queue, since start-up
    unsigned long dropped_drain = 0; // of them since the last drain (logged by the drain)
};

// The limit of the queue's memory for the service's gps_queue_limit.
long gps_queue_limit(const gps_service *service);

// Capacity for a gps_bufsize value. Never below one read: a smaller buffer could not
// take a full read even right after the overflow flush.
int gps_ingest_capacity(int bufsize);

// How many bytes the next read from the receiver may take: the free space of the buffer,
// at most GPS_READ_MAX, so that a message (a large UBX NAV-SAT frame) as long as the
// capacity completes instead of meeting the overflow rule; a whole read when the buffer
// is full, so that the overflow rule passes on what can never complete.
int gps_ingest_read_size(const gps_ingest &in);

// Event-loop callback of the receiver descriptor (data: the service).
void gpio_gps_reader(int fd, void *data);
// Appends `bytes` to the buffer (overflow flush first) and cuts what is complete.
// The reader's work after its read; also the entry point of the unit tests.
void gpio_gps_ingest_bytes(gps_service *service, const char *bytes, int length);

// Appends a copy to the queue: the reader's messages and every injected $GPTXT. A
// message that would take the queue past its limit is dropped and counted.
void gpio_gps_enqueue(gps_service *service, const char *bytes, int length);

// Periodic drain (loop timer, data: the service): time-sync pipe, class FIFOs, outputs.
void gps_drain(void *service);
