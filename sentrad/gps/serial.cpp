// Raw serial lines: the receiver and the serial outputs run 8N1 without flow control,
// no line discipline processing, one byte enough for a read to return.
#include "gps/serial.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

speed_t gpio_gps_line_speed(int baud)
{
    switch (baud) {
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default:
        syslog(LOG_ERR, "No baudrate defined, using 9600\n");
        return B9600;
    }
}

int gpio_gps_serial_open(const char *path, int baud)
{
    const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno; // the caller may report it
        syslog(LOG_ERR, "Opening GPS device file %s failed\n", path);
        errno = error;
        return -1;
    }
    if (gpio_gps_serial_attributes(fd, baud) != 0) {
        const int error = errno;
        syslog(LOG_ERR, "tcsetattr");
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int gpio_gps_serial_attributes(int fd, int baud)
{
    termios tio{};
    tio.c_iflag = IGNBRK;
    tio.c_oflag = 0;
    tio.c_cflag = gpio_gps_line_speed(baud) | CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    tio.c_line = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 2;
    return tcsetattr(fd, TCSANOW, &tio) < 0 ? -1 : 0;
}
