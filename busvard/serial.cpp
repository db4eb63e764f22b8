#include "serial.h"

#include "usl_daemon.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

namespace canbus {

namespace {

speed_t speed_of(int rate)
{
    switch (rate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default:
        std::cerr << "No baudrate defined, using 9600" << std::endl;
        return B9600;
    }
}

} // namespace

serial::~serial()
{
    serial::close_port();
}

void serial::open_port()
{
    if (device_.empty())
        throw std::runtime_error("No serial device defined");
    close_port();
    fd_ = ::open(device_.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("Cannot open port " + device_);
    const speed_t speed = speed_of(baud_rate_);

    // Raw 8-bit line: no modem control, no processing either way, no echo; a read
    // returns after one byte or 0.2 s.
    termios tio{};
    tio.c_cflag = CS8 | CREAD | CLOCAL | HUPCL;
    tio.c_iflag = IGNBRK;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 2;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("Cannot set baud rate");
    }
}

void serial::close_port()
{
    socket::close();
}

void serial::send(const std::string &bytes)
{
    if (fd_ < 0)
        return;
    // A full output queue drops the request: the next polling round asks again.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    (void)n;
}

void serial::test_message()
{
    receive(std::string("\x02") + "170800120D" + "\x03");
}

} // namespace canbus
