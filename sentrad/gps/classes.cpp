// The message-class table and its FIFOs. Index 0 ("gpsd") only receives the copies of the
// classes that gpsd understands; "gp_other" receives what no class took.
#include "gps/classes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// One class: its FIFO name, the pattern whose first `length` bytes a message must match, and
// whether matches are copied to the "gpsd" FIFO.
struct class_def {
    const char *name;
    const char *pattern;
    int length;
    bool copy_to_gpsd;
};

// "?" matches any byte, so "$G?GGA" takes both "$GPGGA" and "$GNGGA". gp_other must stay last,
// since messages no class took go to the last named entry.
const class_def class_defs[] = {
    {"gpsd", "gpsd", 4, false},
    {"gpgga", "$G?GGA", 6, true},
    {"gpgsa", "$G?GSA", 6, true},
    {"gprmc", "$G?RMC", 6, true},
    {"gpgsv", "$G?GSV", 6, true},
    {"ubx", "\xB5\x62", 2, false},
    {"gp_other", "gp_other", 6, false},
};
// The table has one more entry than these, left with an empty name to end every loop over it.
static_assert(sizeof class_defs / sizeof class_defs[0] == GPS_CLASS_COUNT - 1);

std::string fifo_dir = "/var/gps";

void open_fifo(gps_class &entry)
{
    char path[100];
    const int length = std::snprintf(path, sizeof path, "%s/%s.fifo", fifo_dir.c_str(), entry.name);
    // path holds 100 bytes while names may be longer; snprintf's return shows when the path was
    // cut.
    if (length < 0 || length >= static_cast<int>(sizeof path))
        return; // a cut path would name some other file
    // A FIFO left from an earlier run is reused.
    if (mkfifo(path, 0644) < 0 && errno != EEXIST) {
        std::perror("mkfifo");
        return;
    }
    // A reader of our own for the moment of the open: a non-blocking write-only open of
    // a FIFO fails while nobody reads it.
    const int reader = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // O_NONBLOCK stays on the descriptor, so later writes to a full FIFO fail instead of stalling.
    // On failure fifo stays -1.
    const int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        std::perror("open fifo");
    else
        entry.fifo = fd;
    if (reader >= 0)
        close(reader);
}

void write_fifo(int fd, const char *message, int length)
{
    // The result is ignored: a failed write, or one to a full FIFO, drops the message for that
    // class.
    if (fd > 0)
        (void)!write(fd, message, length);
}

} // namespace

int gps_match(const void *message, const void *pattern, int n)
{
    const auto *a = static_cast<const unsigned char *>(message);
    const auto *b = static_cast<const unsigned char *>(pattern);
    for (int i = 0; i < n; ++i) {
        if (a[i] == '?' || b[i] == '?')
            continue;
        // Letters compare without case; the first differing byte returns 1.
        if (std::tolower(a[i]) != std::tolower(b[i]))
            return 1;
    }
    return 0;
}

bool gps_message_matches(const char *message, int length, const char *pattern, int n)
{
    // The length check comes first so gps_match never reads past the message.
    return length >= n && gps_match(message, pattern, n) == 0;
}

gps_class *gpio_gps_classes_create()
{
    // Entries start with an empty name and fifo -1, so the entry after the seven filled ones ends
    // the table.
    auto *table = new (std::nothrow) gps_class[GPS_CLASS_COUNT];
    if (!table)
        return nullptr;
    for (int i = 0; i < GPS_CLASS_COUNT - 1; ++i) {
        const class_def &def = class_defs[i];
        gps_class &entry = table[i];
        std::snprintf(entry.name, sizeof entry.name, "%s", def.name);
        std::memcpy(entry.pattern, def.pattern, def.length);
        entry.pattern_length = def.length;
        entry.copy_to_gpsd = def.copy_to_gpsd;
    }
    return table;
}

void gpio_gps_classes_open(gps_class *table)
{
    for (int i = 0; table[i].name[0]; ++i)
        open_fifo(table[i]);
}

void gpio_gps_classes_free(gps_class *table)
{
    if (!table)
        return;
    for (int i = 0; table[i].name[0]; ++i)
        if (table[i].fifo > 0)
            close(table[i].fifo);
    delete[] table;
}

const char *gpio_gps_fifo_dir() { return fifo_dir.c_str(); }

void gpio_gps_set_fifo_dir(const char *dir) { fifo_dir = dir; }

void gpio_gps_classes_write(gps_class *table, const char *message, int length)
{
    bool taken = false;
    int last = 0;
    // Index 0 is skipped, as the gpsd FIFO receives only copies; one message may go to several
    // classes.
    for (int i = 1; table[i].name[0]; ++i) {
        last = i;
        const gps_class &entry = table[i];
        // A class whose FIFO is not open does not take the message, which may then fall to the
        // last class.
        if (entry.fifo > 0 &&
            gps_message_matches(message, length, reinterpret_cast<const char *>(entry.pattern),
                                entry.pattern_length)) {
            write_fifo(entry.fifo, message, length);
            if (entry.copy_to_gpsd)
                write_fifo(table[0].fifo, message, length);
            taken = true;
        }
    }
    // last is the index of the last named entry, gp_other: "$GPVTG,..." matches no pattern and
    // goes there alone.
    if (!taken && last > 0)
        write_fifo(table[last].fifo, message, length);
}
