// gpio_read_config_file: drop what the previous read defined, apply the defaults, read
// the sections, then hand the restarts to the runtime.
#include "config/config.h"
#include "config/config_sections.h"

#include "admin/admin.h"
#include "gps/gps.h"
#include "io/io.h"
#include "kvf_filter.h"
#include "libconfig.h"
#include "modem/modem.h"
#include "runtime/loop.h"
#include "runtime/reload.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Upper bound for the EKF ring size, clamped after each read.
const int ekf_ring_max = 86400; // one day of one-second periods

// The sections in the order they are read.
const char *const sections[] = {"watchdog", "gpio", "sms", "time", "ppp", "modem", "gps", "firewall", "wan", "switch"};

typedef int (*section_handler)(sentrad_context *, const char *, char *);
// gpio_config_callback searches this by name. The parse order comes from the sections array, not
// from this table.
const struct {
    const char *name;
    section_handler handler;
} handlers[] = {
    {"watchdog", gpio_config_watchdog}, {"gpio", gpio_config_gpio},   {"sms", gpio_config_sms},
    {"time", gpio_config_time},         {"ppp", gpio_config_ppp},     {"modem", gpio_config_modem},
    {"gps", gpio_config_gps},           {"firewall", gpio_config_firewall}, {"wan", gpio_config_wan},
    {"switch", gpio_config_switch},
};

void clear_input_actions(gpio_input &input)
{
    // Clears both the press-duration list and the two level actions of one input.
    gpio_init_list(input.actions);
    input.action[0] = input.action[1] = gpio_action();
    input.has_action[0] = input.has_action[1] = false;
}

// Everything the file defines goes, so that a re-read starts clean. Open ports, numbered
// input records and output records stay.
void drop_file_settings(sentrad_context *ctx)
{
    // Button action lists are emptied because "button" and "mode" keys only append.
    gpio_init_list(ctx->reset_button.actions);
    gpio_init_list(ctx->mode_button.actions);
    // The ignition's actions go too: a removed "ignition" must not keep acting.
    ctx->ignition.action[0] = ctx->ignition.action[1] = gpio_action();
    ctx->ignition.has_action[0] = ctx->ignition.has_action[1] = false;
    for (auto &input : ctx->inputs)
        clear_input_actions(input);
    gpio_init_list(ctx->sms_commands);
    ctx->sms.answer_to.clear();
    ctx->sms.authorised.clear();
    ctx->catch_all.reset();
    gpio_init_list(ctx->gps.gptxt_items);
    ctx->gps.assist_now.reset();
    ctx->gps.ekf = ekf_options();
    gpio_init_list(ctx->nflog.scripts);
    // Every target and server is unmarked and closed.
    for (auto *list : {&ctx->gps.targets, &ctx->gps.servers}) {
        for (auto &target : *list) {
            target.flags &= ~GPS_TARGET_MARK;
            gpio_gps_target_close(&target);
        }
    }
    for (auto &modem : ctx->modems) {
        modem.imsi.clear();
        modem.name.clear();
    }
    ctx->gps.odometer = false;
    // Clears the filter rules so that "filter" keys rebuild them from scratch.
    kvf_clear();
}

} // namespace

// Only the exact lowercase "yes" is true; "Yes", "1" and null are all false.
bool cfg_bool(const char *value) { return value && !std::strcmp(value, "yes"); }

// Null gives 0. Text that is not a number gives 0 through atoi.
int cfg_int(const char *value) { return value ? std::atoi(value) : 0; }

void cfg_log_oom(const char *where) { syslog(LOG_ERR, "Out of memory: %s\n", where); }

// Runs after drop_file_settings and before parsing, so any key in the file overrides these values.
void gpio_config_defaults(sentrad_context *ctx)
{
    ctx->watchdog.start = true;
    ctx->watchdog.gpio_on = 122;
    ctx->watchdog.cmd_on = 1;
    ctx->watchdog.interval = 1;
    ctx->watchdog.gpio_feed = 124;

    ctx->ignition.gpio = 46;
    ctx->io.gpio_off = 126;
    ctx->reset_button.gpio = 39;
    ctx->mode_button.gpio = 41;
    ctx->power.enabled = true;
    ctx->power.gpio = 58;
    ctx->power.value_fn = gpio_output_toggle;
    ctx->status.enabled = true;
    ctx->status.gpio = 87;
    ctx->status.value_fn = gpio_output_connection_lock;

    ctx->sms.start = false;
    ctx->time_gps = false;
    ctx->time_interval = 30;
    ctx->modems[0].ppp_start = false;
    ctx->modems[1].ppp_start = false;

    auto &gps = ctx->gps;
    gps.start = true;
    gps.device = "/dev/ttyS2";
    gps.baudrate = 9600;
    gps.gpio_on = 125;
    gps.run_gpsd = false;
    gps.tcp_retry = 5;
    gps.queue_limit = 0;
    gps.ekf = ekf_options();
    gps.ekf.bufsize = 15;
    gps.ekf.minpulses = 5;
    gps.ekf.hyster_high = 70;
    gps.ekf.hyster_low = 35;
    gps.ekf.counter_high = 115;
    gps.ekf.counter_low = 85;

    ctx->nflog.start = false;
    ctx->nflog.payload_length = 64;

    for (int i = 0; i < 4; ++i) {
        ctx->ports[i].dhcp_rebind = false;
        // Port pins default to 1117, 1118, 1119 and 1120 for ports 0 to 3.
        ctx->ports[i].gpio = 1117 + i;
        ctx->ports[i].port = i;
        ctx->ports[i].context = ctx;
    }
}

int gpio_config_callback(const char *section, const char *key, char *value, void *context)
{
    auto *ctx = static_cast<sentrad_context *>(context);
    for (const auto &entry : handlers) {
        // The first handler whose name equals the section handles the pair.
        if (std::strcmp(entry.name, section) != 0)
            continue;
        try {
            return entry.handler(ctx, key, value);
        } catch (const std::bad_alloc &) {
            cfg_log_oom("gpio_read_action");
            return 0;
        }
    }
    syslog(LOG_WARNING, "Unknown section %s\n", section);
    // -1 marks an unknown section, and the warning names it.
    return -1;
}

void gpio_read_config(sentrad_context *ctx, int full, const char *path)
{
    // Cancels a pending re-read of the same kind (full or routes-only) before reading now.
    sys_timer_cancel(full ? gpio_reread_config_full : gpio_reread_config_routes, ctx);

    // Created only on the first read. Later reads reuse the same settings object.
    if (!ctx->gps.gptxt)
        ctx->gps.gptxt = std::make_unique<gptxt_settings>();
    // Back-pointers are set again on every read, before any handler can use them.
    for (auto &port : ctx->ports)
        port.context = ctx;
    for (auto *input : {&ctx->ignition, &ctx->reset_button, &ctx->mode_button})
        input->context = ctx;
    for (auto &modem : ctx->modems)
        modem.context = ctx;
    ctx->sms.context = ctx;
    ctx->nflog.context = ctx;
    ctx->gps.parent = ctx;

    // Order matters: clearing first, then defaults, then the file. Reversing the first two would
    // wipe the defaults.
    drop_file_settings(ctx);
    gpio_config_defaults(ctx);

    if (lc_config *config = lc_open_config(path)) {
        for (const char *section : sections)
            if (lc_parse_section(config, section, gpio_config_callback, ctx) != 0)
                syslog(LOG_WARNING, "Error parsing section [%s]\n", section);
        lc_close_config(config);
    } else {
        // When the file cannot be opened, the defaults stay in force, and the ring sizing and
        // restarts below still run.
        syslog(LOG_ERR, "Could not open config file %s: %m\n", path);
    }

    auto &ekf = ctx->gps.ekf;
    // The size is clamped to the range 1 to 86400. The default 15 gives 15 slots, a negative size
    // gives 1, and 100000 gives 86400.
    const int ring = ekf.bufsize < 1 ? 1 : ekf.bufsize > ekf_ring_max ? ekf_ring_max : ekf.bufsize;
    try {
        // Every slot starts at -1 in both rings, and the two rings always have the same length.
        ekf.ticks.assign(ring, -1);
        ekf.pulses.assign(ring, -1);
    } catch (const std::bad_alloc &) {
        cfg_log_oom("gpio_read_config_file");
    }

    // Restarts happen last, with the new settings in place. full also restarts the modems.
    gpio_reload_restart(ctx, full);
}

void gpio_read_config_file(sentrad_context *ctx, int full)
{
    gpio_read_config(ctx, full, sentrad_config_path.c_str());
}

// Start-up always performs a full read.
void gpio_config_setup(sentrad_context *ctx) { gpio_read_config_file(ctx, 1); }

void gpio_config_teardown(sentrad_context *ctx)
{
    // Empties the button and SMS command lists and drops the catch-all command; other file
    // settings are left in place.
    gpio_init_list(ctx->reset_button.actions);
    gpio_init_list(ctx->mode_button.actions);
    gpio_init_list(ctx->sms_commands);
    ctx->catch_all.reset();
}
