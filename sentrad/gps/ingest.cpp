// Receiver reader and enqueue. The receiver mixes NMEA sentences ("$" and an address of
// upper-case letters and digits, "$GPRMC", "$SDHDG", "$PUBX", up to and including the
// line feed) and UBX frames (0xB5 0x62, class, id, 16-bit little-endian payload length,
// payload, two checksum bytes). The reader keeps what it has read at the front of one
// buffer and cuts complete messages off it, so that text injected into the queue between
// two reads never lands inside a sentence; everything it cannot recognise is passed on
// unchanged, in the pieces in which it was cut off, so no byte is lost.
#include "gps/ingest.h"

#include "gps/deliver.h"
#include "gps/gps_types.h"
#include "ubx/ubx.h"

#include <cerrno>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr unsigned char ubx_sync1 = 0xB5;
constexpr unsigned char ubx_sync2 = 0x62;
constexpr int ubx_overhead = 8; // header 6 + checksum 2

// Removes the first n held bytes.
void consume(gps_ingest &in, int n)
{
    std::memmove(in.data.data(), in.data.data() + n, in.fill - n);
    in.fill -= n;
}

// Room for `cost` more bytes in the queue; otherwise the message is counted as dropped.
bool admit(gps_service *service, gps_ingest &in, long cost)
{
    if (in.queued_bytes + cost <= gps_queue_limit(service))
        return true;
    ++in.dropped;
    ++in.dropped_drain;
    return false;
}

// After a queued message: a copy containing "GPTXT" is kept for the GPTXT file.
void offer_to_gptxt_store(gps_service *service, const std::string &message)
{
    if (service->gptxt && service->gptxt->writeout > 0 && message.find("GPTXT") != std::string::npos)
        gpio_gps_gptxt_add(service, message.data(), static_cast<int>(message.size()));
}

// Flushes the held bytes up to n, which are no sentence and no frame, as unrecognised
// data. Such a run joins the previous one when nothing came between them and that one
// has no line end yet (a line writing "$" without end would otherwise queue one message
// per byte, while runs that each end their line stay apart); the bytes of the stream
// stay the same and in order. A run grows to the buffer's capacity at
// most, the longest message an overflow can make anyway.
void flush_front(gps_service *service, gps_ingest &in, int n)
{
    std::string *last = in.stray_open && !in.queue.empty() ? &in.queue.back() : nullptr;
    if (last && !last->empty() && last->back() != '\n' &&
        last->size() + static_cast<std::size_t>(n) <= static_cast<std::size_t>(in.capacity)) {
        if (admit(service, in, n)) {
            try {
                last->append(in.data.data(), static_cast<std::size_t>(n));
                in.queued_bytes += n;
                offer_to_gptxt_store(service, *last);
            } catch (const std::bad_alloc &) {
                syslog(LOG_ERR, "Out of memory: %s\n", "gpio_gps_enqueue");
            }
        }
    } else {
        const std::size_t before = in.queue.size();
        gpio_gps_enqueue(service, in.data.data(), n);
        in.stray_open = in.queue.size() > before;
    }
    consume(in, n);
}

// The byte after a "$" that makes it a sentence: the first of its address field (talker
// and type, or "P" and a maker's mnemonic), upper-case letters and digits only. Any
// other byte ("$$", "$\r") leaves the "$" to the unrecognised data.
bool sentence_address(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

const char *find_byte(const char *from, const char *end, unsigned char byte)
{
    return static_cast<const char *>(std::memchr(from, byte, end - from));
}

void cut(gps_service *service, gps_ingest &in)
{
    int start = 0; // where the search for a message start begins
    while (in.fill > 0) {
        const char *buf = in.data.data();
        const char *end = buf + in.fill;
        const char *dollar = find_byte(buf + start, end, '$');
        const char *sync = find_byte(buf + start, end, ubx_sync1);
        if (!dollar && !sync) {
            flush_front(service, in, in.fill);
            break;
        }
        if (buf != dollar && buf != sync) {
            const char *first = !dollar ? sync : !sync ? dollar : std::min(dollar, sync);
            flush_front(service, in, static_cast<int>(first - buf));
            start = 0;
            continue;
        }
        if (in.fill < 6)
            break; // wait for more
        const bool sentence = buf[0] == '$' && sentence_address(buf[1]);
        if (!sentence && static_cast<unsigned char>(buf[1]) != ubx_sync2) {
            // Not a start after all: the front goes out with the next cut.
            start = 1;
            continue;
        }
        int length;
        if (buf[0] == '$') {
            const char *lf = find_byte(buf, end, '\n');
            if (!lf)
                break;
            length = static_cast<int>(lf - buf) + 1;
        } else {
            length = ubx_overhead + (static_cast<unsigned char>(buf[4]) |
                                     static_cast<unsigned char>(buf[5]) << 8);
            if (in.fill < length)
                break;
        }
        const bool forward = buf[0] == '$' ||
            ubx_handle_frame(service, reinterpret_cast<const unsigned char *>(buf)) != 0;
        if (forward)
            gpio_gps_enqueue(service, buf, length);
        consume(in, length);
        start = 0;
    }
}

} // namespace

long gps_queue_limit(const gps_service *service)
{
    return service->queue_limit > 0 ? service->queue_limit : GPS_QUEUE_LIMIT_DEFAULT;
}

int gps_ingest_capacity(int bufsize)
{
    if (bufsize <= 0)
        return GPS_DEFAULT_BUFSIZE;
    return std::max(bufsize, GPS_READ_MAX);
}

int gps_ingest_read_size(const gps_ingest &in)
{
    const int room = in.capacity - in.fill;
    return std::min(GPS_READ_MAX, room > 0 ? room : in.capacity);
}

void gpio_gps_ingest_bytes(gps_service *service, const char *bytes, int length)
{
    gps_ingest *in = service->ingest;
    if (!in || length <= 0)
        return;
    length = std::min(length, in->capacity);
    const int room = in->capacity - in->fill;
    if (room < length) {
        syslog(LOG_WARNING, "Not enough space in buffer, need %d, got %d\n", length, room);
        gpio_gps_enqueue(service, in->data.data(), in->fill);
        in->fill = 0;
    }
    std::memcpy(in->data.data() + in->fill, bytes, length);
    in->fill += length;
    cut(service, *in);
}

void gpio_gps_reader(int fd, void *data)
{
    auto *service = static_cast<gps_service *>(data);
    if (!service->ingest)
        return; // never read without a buffer to read into
    char chunk[GPS_READ_MAX];
    static_assert(sizeof chunk == GPS_READ_MAX);
    const ssize_t n = read(fd, chunk, gps_ingest_read_size(*service->ingest));
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        // The line is gone (a USB receiver unplugged, a hang-up): it would stay readable
        // and fail again on every pass, so stop reading as "gps off" does; "gps on"
        // opens it again.
        if (n < 0)
            syslog(LOG_ERR, "reading from GPS failed: %m\n");
        else
            syslog(LOG_ERR, "reading from GPS failed: %s\n", "end of file");
        sys_remove_fd(fd);
        close(fd);
        if (service->fd == fd)
            service->fd = -1;
        return;
    }
    gpio_gps_ingest_bytes(service, chunk, static_cast<int>(n));
}

void gpio_gps_enqueue(gps_service *service, const char *bytes, int length)
{
    gps_ingest *in = service->ingest;
    if (!in || length < 0)
        return;
    in->stray_open = false; // whatever comes next, this message stands between
    const long cost = length + GPS_MESSAGE_OVERHEAD;
    if (!admit(service, *in, cost))
        return;
    try {
        in->queue.emplace_back(bytes, static_cast<std::size_t>(length));
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_gps_enqueue");
        return;
    }
    in->queued_bytes += cost;
    offer_to_gptxt_store(service, in->queue.back());
}
