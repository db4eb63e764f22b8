// [gps]: receiver, outputs, filter rules, GPTXT and dead-reckoning options.
#include "config/config_sections.h"

#include "kvf_filter.h"

#include <cstring>

namespace {

// The optional becomes engaged even for an empty value. drop_file_settings resets these fields, so
// being engaged means the key was present in the last read.
void set_text(std::optional<std::string> &field, const char *value) { field = std::string(value); }

} // namespace

// Handles one key/value pair of [gps] by exact key name, and unknown keys fall through. A repeated
// scalar key overwrites the earlier value, while "gptxt" keys add to a list.
int gpio_config_gps(sentrad_context *ctx, const char *key, char *value)
{
    auto &gps = ctx->gps;
    auto &ekf = gps.ekf;
    if (!std::strcmp(key, "start"))
        gps.start = cfg_bool(value);
    else if (!std::strcmp(key, "device"))
        gps.device = value;
    else if (!std::strcmp(key, "baudrate"))
        gps.baudrate = cfg_int(value);
    else if (!std::strcmp(key, "gpio_on"))
        gps.gpio_on = cfg_int(value);
    else if (!std::strcmp(key, "run_gpsd"))
        gps.run_gpsd = cfg_bool(value);
    else if (!std::strcmp(key, "gpsd_port"))
        gps.gpsd_port = cfg_int(value);
    else if (!std::strcmp(key, "gpsd_debug"))
        gps.gpsd_debug = cfg_int(value);
    else if (!std::strcmp(key, "assist_now"))
        set_text(gps.assist_now, value);
    else if (!std::strcmp(key, "udp_target"))
        gpio_config_parse_target(ctx, GPS_TARGET_UDP, value);
    else if (!std::strcmp(key, "tcp_target"))
        gpio_config_parse_target(ctx, GPS_TARGET_TCP, value);
    else if (!std::strcmp(key, "serial_target"))
        gpio_config_parse_target(ctx, GPS_TARGET_SERIAL, value);
    else if (!std::strcmp(key, "file_target"))
        gpio_config_parse_target(ctx, GPS_TARGET_FILE, value);
    else if (!std::strcmp(key, "tcp_server"))
        gpio_config_parse_server(ctx, GPS_TARGET_TCP, value);
    else if (!std::strcmp(key, "udp_server"))
        gpio_config_parse_server(ctx, GPS_TARGET_UDP, value);
    else if (!std::strcmp(key, "filter")) {
        // A nonzero result from kvf_config turns the odometer on. A zero result leaves it as it
        // was, which is false after drop_file_settings.
        if (kvf_config(value) != 0)
            gps.odometer = true;
    } else if (!std::strcmp(key, "gptxt_writeout"))
        gps.gptxt->writeout = cfg_int(value);
    else if (!std::strcmp(key, "gptxt_clean"))
        gps.gptxt->clean = cfg_int(value);
    else if (!std::strcmp(key, "gptxt_file"))
        set_text(gps.gptxt->path, value);
    else if (!std::strcmp(key, "gptxt"))
        gpio_list_insert(gps.gptxt_items, gpio_read_action(value));
    else if (!std::strcmp(key, "gps_bufsize"))
        gps.bufsize = cfg_int(value);
    else if (!std::strcmp(key, "gps_queue_limit"))
        gps.queue_limit = cfg_int(value);
    else if (!std::strcmp(key, "tcp_init_str"))
        set_text(gps.tcp_init_str, value);
    else if (!std::strcmp(key, "dr_invert_direction"))
        gps.dr_invert_direction = cfg_bool(value);
    else if (!std::strcmp(key, "ekf_bufsize")) {
        // A zero size is raised to 1 here. Negative sizes pass through and are clamped to 1 after
        // the read by gpio_read_config.
        ekf.bufsize = cfg_int(value);
        if (ekf.bufsize == 0)
            ekf.bufsize = 1;
    } else if (!std::strcmp(key, "ekf_minpulses"))
        ekf.minpulses = cfg_int(value);
    else if (!std::strcmp(key, "ekf_hyster_high"))
        ekf.hyster_high = cfg_int(value);
    else if (!std::strcmp(key, "ekf_hyster_low"))
        ekf.hyster_low = cfg_int(value);
    else if (!std::strcmp(key, "ekf_counter_high"))
        ekf.counter_high = cfg_int(value);
    else if (!std::strcmp(key, "ekf_counter_low"))
        ekf.counter_low = cfg_int(value);
    // Always returns 0, so an unknown key is never reported to the configuration library as an
    // error.
    return 0;
}
