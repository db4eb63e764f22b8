// Admin commands on the digital I/O: inputs, the PIC output and link, hysteresis, DIP
// switches, switch ports and the LED test.
#include "admin/admin_io.h"

#include "admin/admin_commands.h"
#include "admin/admin_request.h"
#include "io/io.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr std::size_t gpi_reply_max = 100;
constexpr std::size_t gpi_part_max = 14;
constexpr std::size_t hysteresis_reply_max = 98;

// Takes the request from its timer; the caller deletes it.
admin_request *take(sys_timer_callback handler, void *data)
{
    sys_timer_cancel(handler, data);
    return static_cast<admin_request *>(data);
}

void reply(const admin_request *request, const std::string &text)
{
    gpio_admin_reply(request->reply_fd, text.data(), text.size());
}

// Stored levels are active low: the commands show 1 for "on" (a stored 0).
int shown(unsigned char level) { return level == 0 ? 1 : 0; }

// "show_gpi" and "gpi": one head, then a part per numbered input while the whole stays
// within 100 characters.
std::string inputs_reply(const sentrad_context &ctx, bool verbose)
{
    char text[64];
    std::snprintf(text, sizeof text, verbose ? "IGN = %d, RST = %d, MDE = %d" : "%d,%d,%d", shown(ctx.ignition.level),
                  shown(ctx.reset_button.level), shown(ctx.mode_button.level));
    std::string out = text;
    int number = 0;
    for (const auto &input : ctx.inputs) {
        ++number;
        char part[gpi_part_max + 1];
        std::snprintf(part, sizeof part, verbose ? ", IO%d = %d" : ",%d", verbose ? number : shown(input.level),
                      shown(input.level));
        if (out.size() + std::strlen(part) > gpi_reply_max)
            break;
        out += part;
    }
    return out;
}

} // namespace

void gpio_admin_cmd_show_gpi(void *data)
{
    admin_request *request = take(gpio_admin_cmd_show_gpi, data);
    reply(request, inputs_reply(*request->context, true));
    delete request;
}

void gpio_admin_cmd_gpi(void *data)
{
    admin_request *request = take(gpio_admin_cmd_gpi, data);
    reply(request, inputs_reply(*request->context, false));
    delete request;
}

void gpio_admin_cmd_out_on(void *data)
{
    delete take(gpio_admin_cmd_out_on, data);
    gpio_pic_output(1);
}

void gpio_admin_cmd_out_off(void *data)
{
    delete take(gpio_admin_cmd_out_off, data);
    gpio_pic_output(0);
}

void gpio_admin_cmd_hysteresis(void *data)
{
    admin_request *request = take(gpio_admin_cmd_hysteresis, data);
    const sentrad_context &ctx = *request->context;
    char text[40];
    std::snprintf(text, sizeof text, "ign: %d/%d ", ctx.ignition.threshold[0], ctx.ignition.threshold[1]);
    std::string out = text;
    int number = 0;
    for (const auto &input : ctx.inputs) {
        ++number;
        std::snprintf(text, sizeof text, ", io%d: %d/%d", number, input.threshold[0], input.threshold[1]);
        out += text;
        if (out.size() >= hysteresis_reply_max)
            break;
    }
    if (out.size() > hysteresis_reply_max)
        out.resize(hysteresis_reply_max);
    reply(request, out);
    delete request;
}

void gpio_admin_cmd_dips(void *data)
{
    admin_request *request = take(gpio_admin_cmd_dips, data);
    int d[6];
    gpio_read_dips(d);
    char text[96];
    std::snprintf(text, sizeof text,
                  request->name == "show_dips" ? "DIP[1-6] = %d, %d, %d, %d, %d, %d\n" : "%d,%d,%d,%d,%d,%d\n", d[0],
                  d[1], d[2], d[3], d[4], d[5]);
    reply(request, text);
    delete request;
}

void gpio_admin_cmd_pic(void *data)
{
    admin_request *request = take(gpio_admin_cmd_pic, data);
    if (!request->argument) {
        reply(request, gpio_pic_allowed() ? "PIC access is allowed" : "PIC access is blocked");
    } else if (*request->argument == "off") {
        gpio_pic_allow(false);
    } else if (*request->argument == "on") {
        gpio_pic_allow(true);
    }
    delete request;
}

void gpio_admin_cmd_switch(void *data)
{
    admin_request *request = take(gpio_admin_cmd_switch, data);
    const char *state[4];
    for (int i = 0; i < 4; ++i) {
        const switch_port &port = request->context->ports[i];
        int value = -1;
        if (port.fd < 1 || ioctl(port.fd, GPIO_REQ_READ, &value) < 0)
            value = -1;
        state[i] = value < 0 ? "unknown" : value == 0 ? "up" : "down";
    }
    char text[64];
    std::snprintf(text, sizeof text, "Switch Ports: %s, %s, %s, %s\n", state[0], state[1], state[2], state[3]);
    reply(request, text);
    delete request;
}

// "ledcheck": every LED on in two groups, 2 s each, then off. The lines are opened here
// for the test and closed again; the power and status outputs are written through the
// descriptors of their refresh. One test at a time: a second request while one runs is
// dropped with a log line.
namespace {

constexpr unsigned ledcheck_step_ticks = 8; // 2 s
constexpr int group_a[] = {31, 114, 115, 116, 117};          // on in the first step
constexpr int group_b[] = {57, 33, 118, 119, 120, 121};      // on in the second step
constexpr int open_order[] = {57, 31, 33, 114, 115, 116, 117, 118, 119, 120, 121};

struct ledcheck_run {
    sentrad_context *ctx = nullptr;
    int fds[122]; // indexed by GPIO number; -1 when not open
    int step = 0;
};

ledcheck_run *running = nullptr;

void led_write(int fd, int value)
{
    if (fd >= 0)
        ioctl(fd, GPIO_REQ_WRITE, &value);
}

void led_close(ledcheck_run &run, int gpio)
{
    if (run.fds[gpio] >= 0)
        close(run.fds[gpio]);
    run.fds[gpio] = -1;
}

void ledcheck_step(void *data)
{
    auto *run = static_cast<ledcheck_run *>(data);
    if (run->step == 1) {
        led_write(run->ctx->power.fd, 0);
        led_write(run->ctx->status.fd, 0);
        for (int gpio : group_a)
            led_write(run->fds[gpio], 0);
        for (int gpio : group_a)
            led_close(*run, gpio);
        for (int gpio : group_b)
            led_write(run->fds[gpio], 1);
        run->step = 2;
        return; // the periodic timer fires again in 2 s
    }
    for (int gpio : group_b)
        led_write(run->fds[gpio], 0);
    for (int gpio : group_b)
        led_close(*run, gpio);
    sys_timer_delete(sys_timer_find(ledcheck_step, run));
    running = nullptr;
    delete run;
}

} // namespace

void gpio_admin_cmd_ledcheck(void *data)
{
    admin_request *request = take(gpio_admin_cmd_ledcheck, data);
    sentrad_context *ctx = request->context;
    delete request;
    if (running) {
        syslog(LOG_WARNING, "LED check already running\n");
        return;
    }
    auto *run = new (std::nothrow) ledcheck_run;
    if (!run) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_admin_cmd_ledcheck");
        return;
    }
    run->ctx = ctx;
    for (int &fd : run->fds)
        fd = -1;
    for (int gpio : open_order) {
        char path[32];
        std::snprintf(path, sizeof path, "/dev/gpio/%d", gpio);
        const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue; // a missing LED is skipped
        ioctl(fd, GPIO_REQ_OUTPUT);
        run->fds[gpio] = fd;
    }
    for (int gpio : group_b)
        led_write(run->fds[gpio], 0);
    led_write(ctx->power.fd, 1);
    led_write(ctx->status.fd, 1);
    for (int gpio : group_a)
        led_write(run->fds[gpio], 1);
    run->step = 1;
    if (!sys_timer_create(ledcheck_step_ticks - 1, ledcheck_step_ticks, ledcheck_step, run)) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_admin_cmd_ledcheck");
        for (int gpio : open_order)
            led_close(*run, gpio);
        delete run;
        return;
    }
    running = run;
}
