// Message classes: each class has a FIFO under "/var/gps" that local readers (and gpsd,
// through the "gpsd" FIFO) open to get one kind of message.
#pragma once

struct gps_service;

constexpr int GPS_CLASS_COUNT = 8; // the last entry has an empty name and ends the table

struct gps_class {
    char name[120] = {};          // also the FIFO's file name
    int fifo = -1;                // write end, -1 while not open
    bool copy_to_gpsd = false;    // also written to entry 0's FIFO
    unsigned char pattern[16] = {};
    int pattern_length = 0;
};

// Fixed-length comparison: "?" on either side matches any byte, letters match without
// regard to case, NUL bytes are compared like any other. 0 when equal.
int gps_match(const void *message, const void *pattern, int n);
// gps_match for a message of `length` bytes: a shorter message never matches.
bool gps_message_matches(const char *message, int length, const char *pattern, int n);

// A new table filled with the classes (FIFOs closed), or null when out of memory.
gps_class *gpio_gps_classes_create();
// mkfifo + open of every class FIFO in the FIFO directory; failures leave -1.
void gpio_gps_classes_open(gps_class *table);
// Closes the FIFOs and frees the table.
void gpio_gps_classes_free(gps_class *table);

// Directory of the class FIFOs: "/var/gps"; tests point it elsewhere.
const char *gpio_gps_fifo_dir();
void gpio_gps_set_fifo_dir(const char *dir);

// Class distribution of one message (the drain's second step).
void gpio_gps_classes_write(gps_class *table, const char *message, int length);
