// Set-up and tear-down of the digital I/O: the buttons' release actions, the ports, the
// periodic polls and refreshes, the switch-port LED watches; at the end the PIC watchdog
// first, the ports last.
#include "io/io.h"

#include "io/pic_link.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <unistd.h>

namespace {

void close_fd(int &fd)
{
    if (fd > 0)
        close(fd);
    fd = -1;
}

} // namespace

void gpio_io_start_timers(sentrad_context *ctx)
{
    if (ctx->power.fd > 0)
        sys_timer_create(1, 2, gpio_output_refresh, &ctx->power);
    if (ctx->status.fd > 0)
        sys_timer_create(1, 2, gpio_output_refresh, &ctx->status);
    if (ctx->reset_button.fd > 0)
        sys_timer_create(1, 1, gpio_button_poll, &ctx->reset_button);
    if (ctx->mode_button.fd > 0)
        sys_timer_create(1, 1, gpio_button_poll, &ctx->mode_button);
    if (ctx->watchdog.start)
        sys_timer_create(1, 60, gpio_watchdog_feed, ctx);
    if (ctx->ignition.fd > 0)
        sys_timer_create(1, 2, gpio_ignition_poll, &ctx->ignition);
    for (auto &input : ctx->inputs)
        sys_timer_create(1, 1, gpio_input_poll, &input);
}

void gpio_io_setup(sentrad_context *ctx)
{
    // A button acts on its release, by how long it was held.
    for (gpio_input *button : {&ctx->reset_button, &ctx->mode_button}) {
        button->action[1] = gpio_action();
        button->action[1].builtin = gpio_builtin::press_duration;
        button->has_action[1] = true;
    }
    gpio_setup_ports(ctx);
    gpio_io_start_timers(ctx);
    gpio_setup_ethleds(ctx);
}

// The PIC resets the device when nobody feeds it: off before anything that can take time.
void gpio_watchdog_stop(void) { serial_set_wdog(0); }

void gpio_io_teardown(sentrad_context *ctx)
{
    close_fd(ctx->power.fd);
    close_fd(ctx->status.fd);
    close_fd(ctx->reset_button.fd);
    close_fd(ctx->mode_button.fd);
    close_fd(ctx->ignition.fd);
    for (auto &input : ctx->inputs)
        close_fd(input.fd);
    for (auto &port : ctx->ports)
        close_fd(port.fd); // the loop's registrations are gone already
    serial_libclose();
}
