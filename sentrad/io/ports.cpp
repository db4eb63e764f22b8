// GPIO ports of the outputs, buttons and inputs, opened once at start-up.
#include "io/io.h"

#include "io/pic_link.h"
#include "runtime/context.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Request codes of the platform's GPIO driver.
const unsigned long gpio_config_input = 0x4700;
const unsigned long gpio_read_level = 0x80044701;
const unsigned long gpio_config_output = 0x4702;
const unsigned long gpio_write_level = 0x40044703;

void open_input(gpio_input &input)
{
    if (input.gpio != 0)
        input.fd = gpio_open_port(input.gpio, 1, &input.level);
}

} // namespace

int gpio_output_toggle(int value) { return !value; }

int gpio_output_connection_lock(int) { return access("/var/lock/ppp0", F_OK) == 0 ? 1 : 0; }

int gpio_open_port(int gpio, int is_input, unsigned char *level)
{
    char path[32];
    std::snprintf(path, sizeof path, "/dev/gpio/%d", gpio);
    const int fd = open(path, (is_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "Failed to open port %d: %m\n", gpio);
        return -1;
    }
    if (is_input) {
        int value = 0;
        if (ioctl(fd, gpio_config_input) < 0 || ioctl(fd, gpio_read_level, &value) < 0) {
            syslog(LOG_ERR, "Failed to open port %d: %m\n", gpio);
            close(fd);
            return -1;
        }
        if (level)
            *level = static_cast<unsigned char>(value ? 1 : 0);
    } else if (ioctl(fd, gpio_config_output) < 0) {
        syslog(LOG_ERR, "Failed to open port %d: %m\n", gpio);
        close(fd);
        return -1;
    }
    return fd;
}

void gpio_setup_ports(sentrad_context *ctx)
{
    for (gpio_output *output : {&ctx->power, &ctx->status})
        if (output->enabled && output->gpio != 0)
            output->fd = gpio_open_port(output->gpio, 0, nullptr);
    open_input(ctx->reset_button);
    open_input(ctx->mode_button);
    for (auto &input : ctx->inputs)
        open_input(input);
    open_input(ctx->ignition);
    if (ctx->io.ign_boot > 0)
        ctx->ignition.level = static_cast<unsigned char>(ctx->io.ign_boot % 2);
    if (ctx->watchdog.start && serial_libopen("/dev/ttymxc4") == 0)
        serial_set_wdog(60);
}

void gpio_output_refresh(void *data)
{
    auto *output = static_cast<gpio_output *>(data);
    int value = output->value_fn ? output->value_fn(output->value) : output->value;
    if (output->fd > 0)
        ioctl(output->fd, gpio_write_level, &value);
    output->value = value;
}

void gpio_io_shutdown(sentrad_context *ctx)
{
    serial_set_wdog(0);
    for (gpio_output *output : {&ctx->power, &ctx->status}) {
        if (output->fd > 0)
            close(output->fd);
        output->fd = -1;
    }
}
