// Link to the PIC micro-controller on its serial line: hardware watchdog and output.
//
// Each call sends one frame (docs/pic-link.md); nothing is read back. Writes never
// block: a frame the line cannot take at once waits in a small buffer that the next call
// flushes first, and a frame that does not fit there is dropped with a log line.
// Results: 0 sent or queued, -1 link not open or frame dropped (the daemon ignores them).
#pragma once

#include <cstddef>

int serial_libopen(const char *device); // 0, or -1 (logged); a second call keeps the first link
int serial_set_wdog(int seconds);       // arm with a timeout in seconds; 0 switches it off
int serial_feed(int unused);            // restart the watchdog's countdown
int serial_set_output(int on);          // the PIC's switched output: 0 off, else on
void serial_libclose(void);             // drops anything still queued

// Frame layout, shared with the tests: STX, command, length, payload, checksum, ETX.
constexpr unsigned char PIC_STX = 0x02;
constexpr unsigned char PIC_ETX = 0x03;
constexpr unsigned char PIC_CMD_WATCHDOG = 'W'; // payload: seconds, 16 bits big-endian
constexpr unsigned char PIC_CMD_FEED = 'F';     // no payload
constexpr unsigned char PIC_CMD_OUTPUT = 'O';   // payload: 0 or 1
constexpr std::size_t PIC_QUEUE_MAX = 64;       // bytes waiting for a stalled line

// Encodes one frame into out (room for payload_length + 5 bytes); returns its length.
std::size_t pic_frame(unsigned char command, const unsigned char *payload, std::size_t payload_length,
                      unsigned char *out);
