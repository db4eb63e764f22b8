// Admin commands of the receiver's dead-reckoning engine and its odometer, and the
// odometer set-up that distance filters need.
#include "ubx/ubx.h"

#include "admin/admin_request.h"
#include "gps/gps.h"
#include "gps/gps_types.h"
#include "runtime/context.h"
#include "runtime/loop.h"
#include "ubx/ubx_internal.h"

#include <syslog.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned char class_nav = 0x01, class_cfg = 0x06, class_esf = 0x10;
constexpr unsigned char id_msg = 0x01, id_ekf = 0x12, id_odo = 0x1E;
constexpr unsigned char id_ekfstatus = 0x40, id_navodo = 0x09;
constexpr unsigned char id_meas = 0x02, id_resetalg = 0x13, id_status = 0x10, id_alg = 0x14;
constexpr unsigned one_second = 4; // ticks

// Sends the bytes to the request's reply descriptor and ignores the result, so a short or failed
// write goes unreported; requests made by schedule carry descriptor -1, so their replies go
// nowhere.
void reply(const admin_request *request, const char *data, std::size_t length)
{
    (void)!write(request->reply_fd, data, length);
}
void reply(const admin_request *request, const char *text) { reply(request, text, std::strlen(text)); }
// A text with its terminating NUL, as the console tool expects for these confirmations.
template <std::size_t N> void reply_nul(const admin_request *request, const char (&text)[N]) { reply(request, text, N); }

// The GPS service inside the daemon context that the request carries; every command acts on this
// one service.
gps_service *service_of(const admin_request *request) { return &request->context->gps; }

void send(gps_service *service, unsigned char cls, unsigned char id, const std::vector<unsigned char> &payload)
{
    ubx_send(service, cls, id, payload.data(), payload.size());
}

// An empty payload asks the receiver to send back its current message of that class and id; the
// answer arrives later through the frame handler, never as a return value here.
void poll(gps_service *service, unsigned char cls, unsigned char id) { ubx_send(service, cls, id, nullptr, 0); }

// Runs `answer` with the request one second from now; it then owns the request.
void later(admin_request *request, sys_timer_callback answer, const char *who)
{
    // On success the timer callback owns the request and must delete it; on failure it is deleted
    // here, so the caller must not touch it after this call, and the client gets no reply.
    if (!sys_timer_create(one_second, 0, answer, request)) {
        syslog(LOG_ERR, "Out of memory: %s\n", who);
        delete request;
    }
}

// Builds a 16-byte CFG-EKF payload that is zero except bytes 0, 1 and 3. The calls here use byte 0
// = 1 to disable, byte 1 = 0x06 to reset, byte 1 = 0x80 with byte 3 bits to set the gyro and
// direction, and all zeros to enable.
void cfg_ekf(gps_service *service, unsigned char byte0, unsigned char byte1, unsigned char byte3)
{
    std::vector<unsigned char> payload(16, 0);
    payload[0] = byte0;
    payload[1] = byte1;
    payload[3] = byte3;
    send(service, class_cfg, id_ekf, payload);
}

// CFG-MSG with the message class and id, then one rate byte per port; only the first two ports are
// set, and the rest stay 0.
void cfg_msg(gps_service *service, unsigned char cls, unsigned char id, unsigned char port0, unsigned char port1)
{
    send(service, class_cfg, id_msg, {cls, id, port0, port1, 0, 0, 0, 0});
}

// Each timer handler starts here: it cancels the timer registered with this callback and request,
// then takes over the request, which it must later delete or pass on to later.
admin_request *take(void *data, sys_timer_callback self)
{
    sys_timer_cancel(self, data);
    return static_cast<admin_request *>(data);
}

// A switch of one message's output on the receiver's serial port, confirmed with a text
// that ends in its NUL.
void rate_command(void *data, sys_timer_callback self, unsigned char cls, unsigned char id, bool on,
                  const char *confirmation)
{
    // rate_command sets only the second port, rate 1 or 0, and sends the confirmation with its NUL
    // (strlen + 1).
    admin_request *request = take(data, self);
    cfg_msg(service_of(request), cls, id, 0, on ? 1 : 0);
    reply(request, confirmation, std::strlen(confirmation) + 1);
    delete request;
}

// A poll of one message; `answer` reads what the receiver sent one second later.
void poll_command(void *data, sys_timer_callback self, unsigned char cls, unsigned char id,
                  sys_timer_callback answer, const char *who)
{
    // After the poll, ownership of the request passes to the answer callback, which replies from
    // whatever the engine has cached one second later.
    admin_request *request = take(data, self);
    poll(service_of(request), cls, id);
    later(request, answer, who);
}

const char *calibration_name(unsigned bits)
{
    static const char *const names[] = {"Init", "Calibrating", "Coarse Calib", "Fine Calib"};
    // Only the low two bits index the four names, so any input stays in range. The EKF status
    // packs three such fields: calibration 39 (binary 100111) gives "Fine Calib", then 9 & 3 = 1
    // "Calibrating", then 2 "Coarse Calib".
    return names[bits & 3];
}

// Words for the set bits of `bits` among (bit, word) pairs, "-" when none.
std::string words(unsigned bits, std::initializer_list<std::pair<int, const char *>> table)
{
    std::string out;
    // Words come out in table order, not bit order. For example, bits 0b0101 with the table {0
    // Ticks, 1 Dir, 2 Gyro, 3 Temp} gives "Ticks Gyro".
    for (const auto &[bit, word] : table)
        if (bits & (1u << bit)) {
            if (!out.empty())
                out += ' ';
            out += word;
        }
    return out.empty() ? "-" : out;
}

void ekfsettings_answer(void *data)
{
    admin_request *request = take(data, ekfsettings_answer);
    const auto &settings = service_of(request)->ubx.ekf_settings;
    if (!settings) {
        reply(request, "No EKF settings available\n");
    } else {
        const std::array<unsigned char, 16> &s = *settings;
        std::string text = "EKF settings\n";
        // A non-zero byte 0 means disabled, matching cfg_ekf(…, 1, 0, 0) in the disable command.
        // The gyro and direction lines are printed only while the engine is enabled.
        text += s[0] ? " EKF enabled: no\n" : " EKF enabled: yes\n";
        if (!s[0]) {
            // Byte 3 bit 1 is the gyro flag and bit 0 the direction flag, the same bits that
            // gyro() writes.
            text += (s[3] & 2) ? " Gyro axis: inverted\n" : " Gyro axis: reverted\n";
            text += (s[3] & 1) ? " Direction pin: reverse\n" : " Direction pin: forward\n";
        }
        reply(request, text.c_str());
    }
    delete request;
}

void direction_answer(void *data)
{
    admin_request *request = take(data, direction_answer);
    const auto &settings = service_of(request)->ubx.ekf_settings;
    if (!settings)
        reply(request, "No EKF settings available\n");
    else
        reply(request, ((*settings)[3] & 1) ? "Direction pin: reverted\n" : "Direction pin: inverted\n");
    delete request;
}

void esfsettings_answer(void *data)
{
    admin_request *request = take(data, esfsettings_answer);
    const auto &esf = service_of(request)->ubx.esf;
    if (!esf) {
        reply(request, "No ESF settings available\n");
    } else {
        const ubx_esf_meas &m = *esf;
        // The gyro raw values are scaled by 2^-12, so a raw 4096 prints as 1.0; the temperature is
        // in hundredths and the accelerations in thousandths.
        const double gyro = std::ldexp(1.0, -12);
        char text[1024];
        // snprintf cuts the text at 1024 bytes and still ends it with a NUL, so long status
        // strings can shorten the reply but never overrun it.
        std::snprintf(text, sizeof text,
                      "ESF settings\n Single Tick: %d\n Direction: %s\n Temperature: %lf\n Gyro x axis: %lf\n"
                      " Gyro y axis: %lf\n Gyro z axis: %lf\n Accelerometer x: %lf\n Accelerometer y: %lf\n"
                      " Accelerometer z: %lf\n ID: %d\n Time Tag: %u\n Flags: %08x\n",
                      m.ticks, m.direction == 1 ? "Backwards" : "Forwards", m.temperature / 100.0, m.gyro_x * gyro,
                      m.gyro_y * gyro, m.gyro_z * gyro, m.acc_x / 1000.0, m.acc_y / 1000.0, m.acc_z / 1000.0,
                      static_cast<int>(m.id), m.time_tag, m.flags);
        reply(request, text);
    }
    delete request;
}

void esfcalibration_answer(void *data)
{
    admin_request *request = take(data, esfcalibration_answer);
    const auto &status = service_of(request)->ubx.esf_status;
    if (!status) {
        reply(request, "No ESF calibration data available\n");
    } else {
        const ubx_esf_status &s = *status;
        const auto &c = s.calibration;
        char text[1024];
        std::snprintf(text, sizeof text,
                      "ESF calibration status:\n Fusion Filter Mode: %s\n IMU State: %s\n Wheel-tick Sensor Status: %s\n"
                      " INS Status: %s\n IMU-mount Alignment Status: %s\n\n Temperature: %s\n Single Tick: %s\n"
                      " Gyro x axis: %s\n Gyro y axis: %s\n Gyro z axis: %s\n Accelerometer x: %s\n"
                      " Accelerometer y: %s\n Accelerometer z: %s\n",
                      s.fusion_mode.c_str(), s.imu.c_str(), s.wheel_tick.c_str(), s.ins.c_str(), s.mount.c_str(),
                      c[sensor_temperature].c_str(), c[sensor_tick].c_str(), c[sensor_gyro_x].c_str(),
                      c[sensor_gyro_y].c_str(), c[sensor_gyro_z].c_str(), c[sensor_acc_x].c_str(),
                      c[sensor_acc_y].c_str(), c[sensor_acc_z].c_str());
        reply(request, text);
    }
    delete request;
}

void esfalg_answer(void *data)
{
    admin_request *request = take(data, esfalg_answer);
    const auto &alg = service_of(request)->ubx.esf_alg;
    // The 256-byte buffer bounds the reply; a long alignment status string is truncated by
    // snprintf.
    char text[256];
    if (alg)
        std::snprintf(text, sizeof text,
                      "ESF ALG Status:\nAlignment Status: %s\nAlignment Error: %s\nRoll angle: %.2f\n"
                      "Pitch angle: %.2f\nYaw angle: %.2f\n",
                      alg->status.c_str(), "unknown", alg->roll, alg->pitch, alg->yaw);
    else
        std::snprintf(text, sizeof text, "ESF ALG Status:\n(not available)\n");
    reply(request, text);
    delete request;
}

void gyro(void *data, sys_timer_callback self, bool invert)
{
    admin_request *request = take(data, self);
    gps_service *service = service_of(request);
    // The gyro command resends the direction bit from the stored dr_invert_direction, so both
    // settings survive. For example, stored reverse plus invert gives byte 3 = 1 | 2 = 3.
    const bool reverse = service->dr_invert_direction;
    cfg_ekf(service, 0, 0x80, static_cast<unsigned char>((reverse ? 1 : 0) | (invert ? 2 : 0)));
    char text[80];
    std::snprintf(text, sizeof text, "Gyro: %s, Direction: %s", invert ? "inverted" : "reverted",
                  reverse ? "reverse" : "forward");
    reply(request, text);
    delete request;
}

// A whole word of `keyword` or a prefix of it.
bool keyword_is(const std::string &word, const char *keyword)
{
    // Matches a prefix, so "prof" or "p" selects profile; an empty word never matches, although
    // strncmp with length 0 would report equality.
    return !word.empty() && std::strncmp(word.c_str(), keyword, word.size()) == 0;
}

// Admin request with reply descriptor -1, scheduled `delay` ticks ahead.
void schedule(sentrad_context *ctx, sys_timer_callback handler, const char *name, unsigned delay)
{
    // nothrow new, so an allocation failure is logged here instead of throwing out of start-up.
    auto *request = new (std::nothrow) admin_request;
    if (!request) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_odometer_start");
        return;
    }
    request->context = ctx;
    request->name = name;
    // The argument "on" makes the odometer command enable with its defaults and makes odomsg
    // switch NAV-ODO on.
    request->argument.emplace("on");
    request->reply_fd = -1;
    if (!sys_timer_create(delay, 0, handler, request)) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_odometer_start");
        delete request;
    }
}

} // namespace

void gpio_ubx_cmd_ekfstatus(void *data)
{
    admin_request *request = take(data, gpio_ubx_cmd_ekfstatus);
    const auto &ekf = service_of(request)->ubx.ekf;
    if (!ekf) {
        reply(request, "No EKF data available\n");
        delete request;
        return;
    }
    const ubx_ekf_status &s = *ekf;
    char status[3][64];
    // Each accuracy is a fraction shown as a percentage: 0.0123 prints as "1.23%" after the
    // calibration name from that field's two bits.
    std::snprintf(status[0], sizeof status[0], "%s %2.2f%%", calibration_name(s.calibration),
                  s.pulse_scale_accuracy * 100);
    std::snprintf(status[1], sizeof status[1], "%s %2.2f%%", calibration_name(s.calibration >> 2),
                  s.gyro_scale_accuracy * 100);
    std::snprintf(status[2], sizeof status[2], "%s %2.2f%%", calibration_name(s.calibration >> 4),
                  s.gyro_bias_accuracy * 100);
    const std::string used = words(s.used, {{0, "Ticks"}, {1, "Dir"}, {2, "Gyro"}, {3, "Temp"}});
    const std::string failed = words(s.used, {{6, "Gyro"}, {7, "Ticks"}});
    const std::string gps = words(s.used, {{4, "GPSPos"}, {5, "GPSVel"}});
    char text[1024];
    std::snprintf(text, sizeof text,
                  "Sensor Data\n"
                  " %-23s%24d%24s\n"
                  " %-23s%22.3f s%24s\n"
                  " %-23s%24.2f%24s\n"
                  " %-23s%24.2f%24s\n"
                  " %-23s%24s\n"
                  "Filter Data:\n"
                  " %-23s%24s\n"
                  " %-23s%24s\n"
                  " %-23s%24s\n"
                  " %-23s%13.1f [Ticks/km]%24s\n"
                  " %-23s%20.3f [-]%24s\n"
                  " %-23s%16.5f [rad/s]%24s\n",
                  "Speed Ticks", s.pulses, "[Ticks/Period]", "Period", s.period, "[s]", "Mean Gyro", s.mean_gyro,
                  "[0..65535]", "Temperature", s.temperature, "[\xB0" "C]", "Direction",
                  s.direction == 1 ? "Forward" : "Reverse", "Sensor Data Used", used.c_str(), "Sensor Failure",
                  failed.c_str(), "GPS Data Used", gps.c_str(), "Scale Factor Ticks", s.pulse_scale, status[0],
                  "Scale Factor Gyro", s.gyro_scale, status[1], "Bias Gyro", s.gyro_bias, status[2]);
    reply(request, text);
    delete request;
}

void gpio_ubx_cmd_ekfon(void *data)
{
    rate_command(data, gpio_ubx_cmd_ekfon, class_nav, id_ekfstatus, true, "EKF status message enabled.");
}

void gpio_ubx_cmd_ekfoff(void *data)
{
    rate_command(data, gpio_ubx_cmd_ekfoff, class_nav, id_ekfstatus, false, "EKF status message disabled.");
}

void gpio_ubx_cmd_ekfdisable(void *data)
{
    admin_request *request = take(data, gpio_ubx_cmd_ekfdisable);
    cfg_ekf(service_of(request), 1, 0, 0);
    reply(request, "Dead Reckoning disabled\n(Note: There's a bug in GPS firmware <= 6.03; it always shows 'on'.)\n");
    delete request;
}

void gpio_ubx_cmd_ekfenable(void *data)
{
    admin_request *request = take(data, gpio_ubx_cmd_ekfenable);
    cfg_ekf(service_of(request), 0, 0, 0);
    reply(request, "Dead Reckoning enabled");
    delete request;
}

void gpio_ubx_cmd_ekfreset(void *data)
{
    admin_request *request = take(data, gpio_ubx_cmd_ekfreset);
    gps_service *service = service_of(request);
    cfg_ekf(service, 0, 0x06, 0);
    // The reset also clears the service's drop_armed flag, as the ALG reset does.
    service->ekf.drop_armed = false;
    reply_nul(request, "EKF calibration reset.");
    delete request;
}

void gpio_ubx_cmd_ekfsettings(void *data)
{
    poll_command(data, gpio_ubx_cmd_ekfsettings, class_cfg, id_ekf, ekfsettings_answer, "gpio_ubx_cmd_ekfsettings");
}

void gpio_ubx_cmd_esfon(void *data)
{
    rate_command(data, gpio_ubx_cmd_esfon, class_esf, id_meas, true, "ESF Measurement messages enabled.");
}

void gpio_ubx_cmd_esfoff(void *data)
{
    rate_command(data, gpio_ubx_cmd_esfoff, class_esf, id_meas, false, "ESF Measurement messages disabled.");
}

void gpio_ubx_cmd_esfsettings(void *data)
{
    poll_command(data, gpio_ubx_cmd_esfsettings, class_esf, id_meas, esfsettings_answer, "gpio_ubx_cmd_esfsettings");
}

void gpio_ubx_cmd_esfcalibration(void *data)
{
    poll_command(data, gpio_ubx_cmd_esfcalibration, class_esf, id_status, esfcalibration_answer,
                 "gpio_ubx_cmd_esfcalibration");
}

void gpio_ubx_cmd_esfalg(void *data)
{
    poll_command(data, gpio_ubx_cmd_esfalg, class_esf, id_alg, esfalg_answer, "gpio_ubx_cmd_esfalg");
}

void gpio_ubx_cmd_resetalg(void *data)
{
    admin_request *request = take(data, gpio_ubx_cmd_resetalg);
    gps_service *service = service_of(request);
    poll(service, class_esf, id_resetalg);
    service->ekf.drop_armed = false;
    reply_nul(request, "ESF ALG calibration reset.");
    delete request;
}

void gpio_ubx_cmd_gyro_invert(void *data) { gyro(data, gpio_ubx_cmd_gyro_invert, true); }
void gpio_ubx_cmd_gyro_revert(void *data) { gyro(data, gpio_ubx_cmd_gyro_revert, false); }

void gpio_ubx_cmd_direction(void *data)
{
    admin_request *request = take(data, gpio_ubx_cmd_direction);
    gps_service *service = service_of(request);
    // With no argument, the current CFG-EKF is polled and shown one second later. Ownership of the
    // request has passed to direction_answer or been freed by later, hence the return without
    // delete.
    if (!request->argument) {
        poll(service, class_cfg, id_ekf);
        later(request, direction_answer, "gpio_ubx_cmd_direction");
        return;
    }
    // invert and revert change only the stored flag and send nothing; the receiver sees the new
    // direction bit only with the next gyro command.
    if (*request->argument == "invert") {
        service->dr_invert_direction = true;
        reply_nul(request, "Direction pin inverted.");
    } else if (*request->argument == "revert") {
        service->dr_invert_direction = false;
        reply_nul(request, "Direction pin reverted.");
    } else {
        char text[128];
        // %.100s limits the echoed argument so the text fits the 128-byte buffer.
        std::snprintf(text, sizeof text, "Unknown command <%.100s>.", request->argument->c_str());
        reply(request, text);
    }
    delete request;
}

void gpio_ubx_cmd_odometer(void *data)
{
    admin_request *request = take(data, gpio_ubx_cmd_odometer);
    gps_service *service = service_of(request);
    // With no argument the current CFG-ODO is only polled; there is no reply to the client, and
    // the request is freed at once.
    if (!request->argument) {
        poll(service, class_cfg, id_odo);
        delete request;
        return;
    }
    std::vector<std::string> word;
    {
        std::istringstream in(*request->argument);
        std::string w;
        // At most 64 words are kept, so an overlong argument cannot grow the vector without bound.
        while (in >> w && word.size() < 64)
            word.push_back(w);
    }
    // Only the first two characters are compared, so "on" and "only" enable while "o" or "off"
    // disable.
    const bool on = !word.empty() && word[0].compare(0, 2, "on") == 0;
    int profile = 3, distance = 50;
    double speed = 1;
    // Words after the first are read as keyword/value pairs. An unknown word moves on by one; a
    // known keyword also consumes its value. For example, "on profile 4 speed 2.5" reads profile 4
    // at i = 1 and speed 2.5 at i = 3, and the distance stays 50.
    for (std::size_t i = 1; i + 1 < word.size(); ++i) {
        const std::string &value = word[i + 1];
        if (keyword_is(word[i], "profile")) {
            const long p = std::strtol(value.c_str(), nullptr, 10);
            // A non-numeric value reads as 0 and so picks profile 0; only values outside 0..4 fall
            // back to 3.
            profile = p >= 0 && p <= 4 ? static_cast<int>(p) : 3;
        } else if (keyword_is(word[i], "speed")) {
            const double s = std::strtod(value.c_str(), nullptr);
            // Speed is sent in tenths in one byte, and the range 0.1..25.5 keeps lround(speed *
            // 10) within 1..255; for example, 2.5 becomes 25. Bad input falls back to 1 m/s.
            speed = s >= 0.1 && s <= 25.5 ? s : 1;
        } else if (keyword_is(word[i], "distance")) {
            // The receiver keeps the radius in one byte.
            const long d = std::strtol(value.c_str(), nullptr, 10);
            distance = d >= 0 && d <= 255 ? static_cast<int>(d) : 50;
        } else {
            continue;
        }
        ++i;
    }
    std::vector<unsigned char> payload(20, 0);
    // Byte 4 carries the enable flags (3 on, 0 off), byte 5 the profile, byte 12 the speed in
    // tenths and byte 13 the radius.
    payload[4] = on ? 3 : 0;
    payload[5] = static_cast<unsigned char>(profile);
    payload[12] = static_cast<unsigned char>(std::lround(speed * 10));
    payload[13] = static_cast<unsigned char>(distance);
    payload[16] = 0x99;
    payload[17] = 0x4C;
    send(service, class_cfg, id_odo, payload);
    if (on) {
        static const char *const profiles[] = {"running", "cycling", "swimming", "car", "custom"};
        char text[128];
        std::snprintf(text, sizeof text, "Odometer enabled, prof %s (%d), speed %3.2fm/s, radius %dm\n",
                      profiles[profile], profile, speed, distance);
        reply(request, text);
    } else {
        reply(request, "Odometer disabled");
    }
    delete request;
}

void gpio_ubx_cmd_odomsg(void *data)
{
    admin_request *request = take(data, gpio_ubx_cmd_odomsg);
    // No argument counts as on, as does exactly "on"; any other text switches NAV-ODO off on both
    // ports.
    const bool on = !request->argument || *request->argument == "on";
    cfg_msg(service_of(request), class_nav, id_navodo, on ? 1 : 0, on ? 1 : 0);
    // The reply is sent only when an argument was given, so a bare odomsg works silently.
    if (request->argument)
        reply(request, on ? "UBX-NAV-ODO on" : "UBX-NAV-ODO off");
    delete request;
}

void gpio_odometer_start(sentrad_context *ctx)
{
    // The odometer configuration fires after one second and the NAV-ODO output switch one second
    // later, so the two never run in the same tick. Both carry the argument "on", so the odometer
    // starts with profile 3, 1 m/s and 50 m.
    schedule(ctx, gpio_ubx_cmd_odometer, "odometer", one_second);
    schedule(ctx, gpio_ubx_cmd_odomsg, "odomsg", 2 * one_second);
}
