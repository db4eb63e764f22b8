// GPIO ports of the outputs, buttons and inputs, opened once at start-up; the two
// outputs; the PIC watchdog; the DIP switches.
#include "io/io.h"

#include "gps/output_reader.h"
#include "io/pic_link.h"
#include "runtime/context.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

namespace {

const char pic_device[] = "/dev/ttymxc4";
constexpr int watchdog_seconds = 60;
constexpr int dip_first_gpio = 1122; // switches 1 to 6 on consecutive lines

bool pic_access = true;

void open_input(gpio_input &input)
{
    if (input.gpio != 0)
        input.fd = gpio_open_port(input.gpio, 1, &input.level);
}

} // namespace

bool gpio_pic_allowed(void) { return pic_access; }

void gpio_pic_allow(bool allowed) { pic_access = allowed; }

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
        if (ioctl(fd, GPIO_REQ_INPUT) < 0 || ioctl(fd, GPIO_REQ_READ, &value) < 0) {
            syslog(LOG_ERR, "Failed to open port %d: %m\n", gpio);
            close(fd);
            return -1;
        }
        if (level)
            *level = static_cast<unsigned char>(value ? 1 : 0);
    } else if (ioctl(fd, GPIO_REQ_OUTPUT) < 0) {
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
    // The level remembered from "before" the start: when the real level differs, the
    // first poll sees a change and runs its action (an ignition already on at boot).
    if (ctx->io.ign_boot > 0)
        ctx->ignition.level = static_cast<unsigned char>(ctx->io.ign_boot % 2);
    if (ctx->watchdog.start && serial_libopen(pic_device) == 0)
        serial_set_wdog(watchdog_seconds);
    // "OUTPUT 0:1" lines from the GPS outputs switch the same output as OUT_ON and the
    // admin commands do, and are held back by a blocked PIC link just the same.
    gpio_gps_output_switch = gpio_pic_output;
}

void gpio_output_refresh(void *data)
{
    auto *output = static_cast<gpio_output *>(data);
    int value = output->value_fn ? output->value_fn(output->value) : output->value;
    if (output->fd > 0)
        ioctl(output->fd, GPIO_REQ_WRITE, &value);
    output->value = value;
}

void gpio_watchdog_feed(void *data)
{
    auto *ctx = static_cast<sentrad_context *>(data);
    if (ctx->watchdog.interval != 0 && pic_access)
        serial_feed(0);
}

void gpio_pic_output(int on)
{
    if (pic_access)
        serial_set_output(on ? 1 : 0);
}

void gpio_read_dips(int dips[6])
{
    for (int i = 0; i < 6; ++i) {
        char path[32];
        std::snprintf(path, sizeof path, "/dev/gpio/%d", dip_first_gpio + i);
        dips[i] = -1;
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        int value = 0;
        ioctl(fd, GPIO_REQ_INPUT);
        if (ioctl(fd, GPIO_REQ_READ, &value) == 0)
            dips[i] = value;
        close(fd);
    }
}
