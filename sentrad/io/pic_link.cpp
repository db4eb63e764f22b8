// The PIC's serial line: frames for the watchdog and the switched output.
#include "io/pic_link.h"

#include <fcntl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int pic_fd = -1;
// Frames the line has not taken yet, oldest first; queued counts their bytes and stays within
// PIC_QUEUE_MAX because send checks for room before it copies.
unsigned char queue[PIC_QUEUE_MAX];
std::size_t queued = 0;

void set_line(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) < 0)
        return; // not a terminal (a plain file in tests): nothing to set
    cfmakeraw(&tio);
    // The line is set to ignore the modem lines and enable the receiver, with one stop bit and no
    // parity, at 9600 baud both ways.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSTOPB | PARENB);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tcsetattr(fd, TCSANOW, &tio);
}

// Writes what waits; true when nothing is left.
bool flush()
{
    while (queued > 0) {
        const ssize_t n = write(pic_fd, queue, queued);
        if (n < 0 && errno == EINTR)
            continue;
        // A full line keeps the rest queued; the next send or close tries again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (n <= 0) {
            syslog(LOG_ERR, "PIC link: write failed: %m\n");
            queued = 0; // the line is broken: nothing queued can still arrive in order
            return false;
        }
        // A partial write moves the unsent tail to the front: with 10 bytes queued and 4 written,
        // 6 bytes move down and queued becomes 6.
        std::memmove(queue, queue + n, queued - static_cast<std::size_t>(n));
        queued -= static_cast<std::size_t>(n);
    }
    return true;
}

int send(unsigned char command, const unsigned char *payload, std::size_t length)
{
    if (pic_fd < 0)
        return -1;
    // A frame takes the payload length plus 5 bytes, and the longest payload sent here is 2 bytes.
    unsigned char frame[16];
    const std::size_t size = pic_frame(command, payload, length, frame);
    // Older bytes go out first so frames keep their order, and the new frame waits behind whatever
    // is left.
    flush();
    if (queued + size > sizeof queue) {
        syslog(LOG_WARNING, "PIC link: line stalled, request '%c' dropped\n", command);
        return -1;
    }
    std::memcpy(queue + queued, frame, size);
    queued += size;
    flush();
    return 0;
}

} // namespace

std::size_t pic_frame(unsigned char command, const unsigned char *payload, std::size_t payload_length,
                      unsigned char *out)
{
    std::size_t at = 0;
    // The length byte counts toward the sum, like the command and each payload byte.
    unsigned sum = command + payload_length;
    out[at++] = PIC_STX;
    out[at++] = command;
    out[at++] = static_cast<unsigned char>(payload_length);
    for (std::size_t i = 0; i < payload_length; ++i) {
        out[at++] = payload[i];
        sum += payload[i];
    }
    // For a feed, 'F' (70) with length 0 sums to 70, so the checksum is 256 - 70 = 186.
    out[at++] = static_cast<unsigned char>(-sum & 0xFF); // all bytes from command on sum to 0
    out[at++] = PIC_ETX;
    return at;
}

int serial_libopen(const char *device)
{
    // A second open keeps the first descriptor and its queue.
    if (pic_fd >= 0)
        return 0;
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "Failed to open PIC link %s: %m\n", device);
        return -1;
    }
    set_line(fd);
    pic_fd = fd;
    queued = 0;
    return 0;
}

int serial_set_wdog(int seconds)
{
    // Clamped to 16 bits, high byte first: -5 becomes 0 and 70000 becomes 65535.
    const unsigned value = seconds < 0 ? 0 : seconds > 0xFFFF ? 0xFFFF : static_cast<unsigned>(seconds);
    const unsigned char payload[2] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    return send(PIC_CMD_WATCHDOG, payload, sizeof payload);
}

int serial_feed(int) { return send(PIC_CMD_FEED, nullptr, 0); }

int serial_set_output(int on)
{
    const unsigned char payload[1] = {static_cast<unsigned char>(on ? 1 : 0)};
    return send(PIC_CMD_OUTPUT, payload, sizeof payload);
}

void serial_libclose(void)
{
    if (pic_fd >= 0) {
        flush(); // one last try, without waiting
        close(pic_fd);
    }
    // This is cleared even when nothing was open, so a later open starts with an empty queue.
    pic_fd = -1;
    queued = 0;
}
