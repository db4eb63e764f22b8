// Receiver power through the platform's GPIO character device: request 0x4702 makes the
// pin an output, 0x40044703 writes the level that the int argument points to.
#include "gps/receiver_power.h"

#include "gps/gps_types.h"
#include "runtime/loop.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr unsigned long gpio_config_output = 0x4702;
constexpr unsigned long gpio_write_level = 0x40044703;
constexpr unsigned power_on_delay = 8; // ticks: 2 s off before the receiver comes back

void drive_pin(int gpio, int value)
{
    char path[32];
    std::snprintf(path, sizeof path, "/dev/gpio/%d", gpio);
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    ioctl(fd, gpio_config_output);
    ioctl(fd, gpio_write_level, &value);
    close(fd);
}

void power_on(void *data)
{
    sys_timer_cancel(power_on, data); // one-shot: gone once it has fired
    drive_pin(static_cast<gps_service *>(data)->gpio_on, 1);
}

} // namespace

void gpio_gps_receiver_power(gps_service *service)
{
    if (service->gpio_on == 0) {
        syslog(LOG_WARNING,
               "GPIO pin for GPS receiver not set in config file, cannot start GPS receiver\n");
        return;
    }
    drive_pin(service->gpio_on, 0);
    sys_timer_create(power_on_delay, 0, power_on, service);
}
