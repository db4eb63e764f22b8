// The receiver's dead-reckoning engine: its status frames are kept for the admin commands,
// and three health checks restart the receiver when the engine has gone wrong in a way it
// does not notice itself: the wheel ticks it counts per period disagree with the ticks it
// measures, its calibration accuracy collapses, or its fusion filter sits on hold after
// start-up. The speed-tick and fusion checks share one escalation (hot, warm, cold, hot
// ...) that returns to hot whenever a check passes.
//
// The payloads come from the receiver: every field is read only when the frame's length
// covers it.
#include "gps/gps_types.h"
#include "runtime/loop.h"
#include "ubx/ubx.h"
#include "ubx/ubx_internal.h"

#include <syslog.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

// Indexed by the escalation level 0 to 2; the chosen text is what the restart hook receives.
const char *const ubx_restart_levels[3] = {"hot", "warm", "cold"};

namespace {

// These match ubx_handle_frame's convention: 0 keeps the frame from the queue, and anything else
// forwards it.
enum { forward = 1, consumed = 0 };
// If no message of a kind arrives for 10 s, its kept data is dropped, so the admin commands never
// show stale values.
constexpr unsigned watchdog_ticks = 40; // 10 s

// p[3] is widened before the shift so the top byte cannot reach an int's sign bit. Bytes 01 00 00
// 80 give 0x80000001, which i32 reads as negative.
uint32_t u32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
int32_t i32(const unsigned char *p) { return static_cast<int32_t>(u32(p)); }
int16_t i16(const unsigned char *p) { return static_cast<int16_t>(p[0] | p[1] << 8); }

// Checksum of the frame's class, id, length and payload.
void checksum(const unsigned char *frame, std::size_t length, unsigned char &a, unsigned char &b)
{
    a = b = 0;
    for (std::size_t i = 2; i < 6 + length; ++i) {
        a = static_cast<unsigned char>(a + frame[i]);
        b = static_cast<unsigned char>(b + a);
    }
}

void ekf_watchdog(void *data)
{
    sys_timer_cancel(ekf_watchdog, data);
    static_cast<gps_service *>(data)->ubx.ekf.reset();
}

void esf_watchdog(void *data)
{
    sys_timer_cancel(esf_watchdog, data);
    static_cast<gps_service *>(data)->ubx.esf.reset();
}

// Cancel, then create, keeps one watchdog per kind, and each message pushes its deadline another
// 10 s out.
void rearm(gps_service *service, sys_timer_callback watchdog)
{
    sys_timer_cancel(watchdog, service);
    if (!sys_timer_create(watchdog_ticks, 0, watchdog, service))
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_ubx_watchdog");
}

// Without a restart hook in the engine state, the request is only logged.
void request_restart(gps_service *service, const char *level)
{
    if (service->ubx.restart)
        service->ubx.restart(service, level);
    else
        syslog(LOG_WARNING, "GPS receiver restart (%s) requested, no way to do it\n", level);
}

// Escalation shared by the speed-tick and fusion checks: the level used (0, 1, 2).
int escalate(gps_service *service)
{
    ekf_options &ekf = service->ekf;
    // The modulo keeps an out-of-range stored level within the table. A stored 2 gives a "cold"
    // restart and leaves 0, so the next one is "hot".
    const unsigned level = ekf.restart_level % 3;
    request_restart(service, ubx_restart_levels[level]);
    ekf.restart_level = (level + 1) % 3;
    return static_cast<int>(level);
}

bool rings_ready(const ekf_options &ekf)
{
    return !ekf.ticks.empty() && ekf.ticks.size() == ekf.pulses.size();
}

// d counts the wheel ticks the sensor messages reported since the previous EKF status, and e
// counts the EKF's own pulses. A restart happens only when every slot of both rings holds a value.
// Every outcome without a restart returns -1.
int speed_tick_check(gps_service *service, int pulses)
{
    ubx_state &state = service->ubx;
    ekf_options &ekf = service->ekf;
    if (!state.esf || !rings_ready(ekf))
        return -1;
    ubx_esf_meas &esf = *state.esf;
    // Without a count from the previous period the difference means nothing.
    int d = esf.ticks_at_ekf_known ? esf.ticks - esf.ticks_at_ekf : -1;
    esf.ticks_at_ekf = esf.ticks;
    esf.ticks_at_ekf_known = true;
    int e = pulses;
    // If either count is below minpulses, the whole period is recorded as invalid in both rings.
    if (e < ekf.minpulses || d < ekf.minpulses)
        e = d = -1;
    const int size = static_cast<int>(ekf.ticks.size());
    // (index + 1) % size turns a starting index of -1 into 0; the check below catches any other
    // negative value.
    ekf.index = (ekf.index + 1) % size;
    if (ekf.index < 0)
        ekf.index = 0;
    ekf.ticks[ekf.index] = d;
    ekf.pulses[ekf.index] = e;
    if (d < 0)
        return -1;
    long long tick_sum = 0, pulse_sum = 0;
    int valid = 0;
    for (int i = 0; i < size; ++i) {
        if (ekf.ticks[i] >= 0) {
            tick_sum += ekf.ticks[i];
            ++valid;
        }
        if (ekf.pulses[i] >= 0) {
            pulse_sum += ekf.pulses[i];
            ++valid;
        }
    }
    if (valid < 2 * size || pulse_sum == 0)
        return -1;
    // Example with three slots: ticks 100 + 102 + 98 = 300 and pulses 3 × 150 = 450 give a ratio
    // of 66. That fails against a low of 90 and a high of 110, while a ratio inside the bounds
    // resets the escalation to hot.
    const long long ratio = tick_sum * 100 / pulse_sum;
    if (ratio >= ekf.counter_low && ratio <= ekf.counter_high) {
        ekf.restart_level = 0;
        return -1;
    }
    syslog(LOG_INFO, "Speed tick check failed: value = %d (high = %d, low = %d)\n", static_cast<int>(ratio),
           ekf.counter_high, ekf.counter_low);
    // The rings are cleared so that the next verdict waits for a full set of fresh periods after
    // the restart.
    ekf.ticks.assign(ekf.ticks.size(), -1);
    ekf.pulses.assign(ekf.pulses.size(), -1);
    return escalate(service);
}

void calibration_drop_check(gps_service *service)
{
    ekf_options &ekf = service->ekf;
    // Precondition: the EKF status is set; ekf_status stores it just before calling.
    const ubx_ekf_status &s = *service->ubx.ekf;
    // Each accuracy is scaled to hundredths and truncated before averaging: 0.50, 0.40 and 0.30
    // give (50 + 40 + 30) / 3 = 40.
    const int a = (static_cast<int>(s.pulse_scale_accuracy * 100) + static_cast<int>(s.gyro_bias_accuracy * 100) +
                   static_cast<int>(s.gyro_scale_accuracy * 100)) /
        3;
    // This is a hysteresis. The check arms only once the average rises above hyster_high, and it
    // fires only after that, when the average drops below hyster_low.
    if (!ekf.drop_armed) {
        if (a > ekf.hyster_high)
            ekf.drop_armed = true;
        return;
    }
    if (a >= ekf.hyster_low)
        return;
    syslog(LOG_INFO, "EKF calibration drop, value = %d, high = %d, low = %d\n", a, ekf.hyster_high, ekf.hyster_low);
    request_restart(service, "cold");
    ekf.drop_armed = false;
    // The current period spans the restart, so its slot is invalidated in both rings.
    if (rings_ready(ekf) && ekf.index >= 0 && ekf.index < static_cast<int>(ekf.ticks.size())) {
        ekf.ticks[ekf.index] = -1;
        ekf.pulses[ekf.index] = -1;
    }
}

int ekf_status(gps_service *service, const unsigned char *frame, std::size_t length)
{
    if (length < 36)
        return forward; // not a status we can read
    // The watchdog is rearmed before the checksum test, so a corrupt but long-enough frame still
    // keeps the kept status alive.
    rearm(service, ekf_watchdog);
    unsigned char a, b;
    checksum(frame, length, a, b);
    if (frame[6 + length] != a || frame[7 + length] != b) {
        syslog(LOG_ERR, "EKF Status checksum failure: %02x %02x", a, b);
        // Unlike the ESF messages, a corrupt EKF status is consumed and kept nowhere.
        return consumed;
    }
    const unsigned char *p = frame + 6;
    ubx_ekf_status s;
    s.pulses = static_cast<int>(u32(p));
    s.period = u32(p + 4) / 1000.0;
    s.mean_gyro = u32(p + 8) / 100.0;
    s.temperature = i16(p + 12) / 256.0;
    s.direction = static_cast<signed char>(p[14]);
    s.calibration = p[15];
    const int32_t scale = i32(p + 16);
    // A zero scale would divide by zero, so it gives 0. A scale of 50000000 gives 2.0.
    s.pulse_scale = scale != 0 ? 1e8 / scale : 0;
    s.gyro_bias = i32(p + 20) / 100000.0;
    s.gyro_scale = i32(p + 24) / 100000.0;
    s.pulse_scale_accuracy = i16(p + 28) / 10000.0;
    s.gyro_bias_accuracy = i16(p + 30) / 10000.0;
    s.gyro_scale_accuracy = i16(p + 32) / 10000.0;
    s.used = p[34];
    service->ubx.ekf = s;
    const int result = speed_tick_check(service, s.pulses);
    // -1 means no restart happened, so the calibration check runs. A warm or cold restart (1 or 2)
    // disarms it, and a hot one (0) leaves it as it was.
    if (result == -1)
        calibration_drop_check(service);
    else if (result == 1 || result == 2)
        service->ekf.drop_armed = false;
    return forward;
}

// The payload of an ESF message long enough to read: the ESF watchdog starts again, and a
// checksum failure is logged (the message is read all the same).
const unsigned char *esf_payload(gps_service *service, const unsigned char *frame, std::size_t length)
{
    rearm(service, esf_watchdog);
    unsigned char a, b;
    checksum(frame, length, a, b);
    if (frame[6 + length] != a || frame[7 + length] != b)
        syslog(LOG_ERR, "ESF checksum failure: exp %02x %02x, recv %02x %02x", a, b, frame[6 + length],
               frame[7 + length]);
    return frame + 6;
}

// What the daemon keeps of a message kind, made on first use.
template <class T> T &kept(std::optional<T> &slot)
{
    // The slot is created once and then updated in place. A field that a later frame does not
    // carry keeps its earlier value.
    if (!slot)
        slot.emplace();
    return *slot;
}

// Sensor slot of a data type; -1 for the types that carry nothing kept here (4, 6, 7),
// -2 for an unknown type.
int sensor_of(int type)
{
    switch (type) {
    case 5: return sensor_gyro_z;
    case 10: return sensor_tick;
    case 12: return sensor_temperature;
    case 13: return sensor_gyro_y;
    case 14: return sensor_gyro_x;
    case 16: return sensor_acc_x;
    case 17: return sensor_acc_y;
    case 18: return sensor_acc_z;
    case 4: case 6: case 7: return -1;
    default:
        syslog(LOG_WARNING, "Unknown ESF message: type %d\n", type);
        return -2;
    }
}

int esf_meas(gps_service *service, const unsigned char *frame, std::size_t length)
{
    if (length < 8)
        return forward;
    const unsigned char *p = esf_payload(service, frame, length);
    ubx_esf_meas &m = kept(service->ubx.esf);
    m.time_tag = u32(p);
    m.flags = p[4] | p[5] << 8;
    m.id = p[6] | p[7] << 8;
    // The payload is an 8-byte header followed by 4-byte words. A length of 24 gives 4 words, or 3
    // when flag 0x08 is set. Bytes beyond a multiple of 4 are ignored.
    std::size_t words = length / 4 - 2;
    if ((m.flags & 0x08) && words > 0)
        --words; // the last word is the calibration time tag
    for (std::size_t i = 0; i < words; ++i) {
        const unsigned char *w = p + 8 + 4 * i;
        // Each word holds a 24-bit value under a type byte, sign-extended from bit 23, so 0xFFFFFF
        // becomes -1.
        int value = static_cast<int>(w[0] | w[1] << 8 | w[2] << 16);
        const int raw = value;
        if (value & 0x800000)
            value -= 0x1000000;
        switch (sensor_of(w[3])) {
        case sensor_gyro_z: m.gyro_z = value; break;
        case sensor_tick:
            // Ticks keep the low 23 bits, and bit 23 gives the direction: a raw value of 0x800010
            // means 16 ticks in direction 0.
            m.ticks = raw & 0x7FFFFF;
            m.direction = (raw & 0x800000) ? 0 : 1;
            break;
        case sensor_temperature: m.temperature = value; break;
        case sensor_gyro_y: m.gyro_y = value; break;
        case sensor_gyro_x: m.gyro_x = value; break;
        case sensor_acc_x: m.acc_x = value; break;
        case sensor_acc_y: m.acc_y = value; break;
        case sensor_acc_z: m.acc_z = value; break;
        default: break;
        }
    }
    return forward;
}

const char *init_state(unsigned v)
{
    switch (v) {
    case 0: return "off";
    case 1: return "initializing";
    case 2: case 3: return "initialized";
    default: return "unknown";
    }
}

int fusion_check(gps_service *service)
{
    // Precondition: the ESF status is set; esf_status creates it just before calling.
    const ubx_esf_status &s = *service->ubx.esf_status;
    if (s.fusion_mode != "on-hold") {
        service->ekf.restart_level = 0;
        return -1;
    }
    syslog(LOG_INFO, "fusion filter mode check failed: value = %s ", s.fusion_mode.c_str());
    return escalate(service);
}

int esf_status(gps_service *service, const unsigned char *frame, std::size_t length)
{
    if (length < 16)
        return forward;
    const unsigned char *p = esf_payload(service, frame, length);
    ubx_esf_status &s = kept(service->ubx.esf_status);
    s.imu = init_state(p[6]);
    s.wheel_tick = init_state(p[5] & 3);
    s.ins = init_state((p[5] >> 5) & 3);
    s.mount = init_state((p[5] >> 2) & 7);
    static const char *const modes[] = {"initializing", "fusion", "on-hold", "off"};
    s.fusion_mode = p[12] < 4 ? modes[p[12]] : "unknown";
    // Every calibration text is reset on each frame, so a sensor absent from this frame reads "not
    // available".
    for (std::string &text : s.calibration)
        text = "not available";
    static const char *const calibrations[] = {"not calibrated", "calibrating", "calibrated", "calibrated"};
    // The sensor count from the payload is bounded by the length. For example, a count of 3 with
    // length 24 reads only the blocks at offsets 16 and 20.
    for (std::size_t i = 0; i < p[15] && 16 + 4 * i + 4 <= length; ++i) {
        const unsigned char *sensor = p + 16 + 4 * i;
        const int slot = sensor_of(sensor[0] & 0x3F);
        if (slot >= 0)
            s.calibration[slot] = calibrations[sensor[1] & 3];
    }
    // Checks run only while the counter is 1 to 3. A pass or a hot restart sets it to -1, which
    // ends the checks. A warm or cold restart counts it up, so at most three checks run.
    if (s.fusion_checks >= 1 && s.fusion_checks <= 3) {
        const int result = fusion_check(service);
        if (result <= 0) {
            s.fusion_checks = -1;
        } else {
            service->ekf.drop_armed = false;
            ++s.fusion_checks;
        }
    }
    return forward;
}

int esf_alg(gps_service *service, const unsigned char *frame, std::size_t length)
{
    if (length < 16)
        return forward;
    // Unlike the other ESF messages, ESF-ALG is read without a checksum test and without rearming
    // a watchdog.
    const unsigned char *p = frame + 6;
    ubx_esf_alg alg;
    switch (p[5]) {
    case 0: alg.status = "off"; break;
    case 3: case 5: alg.status = "initializing"; break;
    case 7: alg.status = "coarse"; break;
    case 9: alg.status = "fine"; break;
    default: alg.status = "unknown"; break;
    }
    // The angles are in hundredths of a degree, so a raw 1234 becomes 12.34.
    alg.roll = i16(p + 14) / 100.0;
    alg.pitch = i16(p + 12) / 100.0;
    alg.yaw = i16(p + 8) / 100.0;
    service->ubx.esf_alg = std::move(alg);
    return forward;
}

} // namespace

int ubx_dr_frame(gps_service *service, const unsigned char *frame, std::size_t length)
{
    const unsigned char cls = frame[2], id = frame[3];
    try {
        if (cls == 0x01 && id == 0x40)
            return ekf_status(service, frame, length);
        if (cls == 0x06 && id == 0x12) {
            // A shorter settings payload leaves the previously kept settings in place.
            if (length >= 16) {
                std::array<unsigned char, 16> settings;
                std::memcpy(settings.data(), frame + 6, 16);
                service->ubx.ekf_settings = settings;
            }
            return forward;
        }
        if (cls == 0x10 && id == 0x02)
            return esf_meas(service, frame, length);
        if (cls == 0x10 && id == 0x10)
            return esf_status(service, frame, length);
        if (cls == 0x10 && id == 0x14)
            return esf_alg(service, frame, length);
    } catch (const std::bad_alloc &) {
        const char *who = cls == 0x01 ? "gpio_ubx_parse_ekfstatus"
            : cls == 0x06             ? "gpio_ubx_parse_ekf_settings"
            : id == 0x02              ? "gpio_ubx_parse_esf_meas"
            : id == 0x10              ? "gpio_ubx_parse_esf_status"
                                      : "gpio_ubx_parse_esf_alg";
        syslog(LOG_ERR, "Out of memory: %s\n", who);
        return cls == 0x10 && id == 0x14 ? forward : consumed;
    }
    // Every class and id not handled here is forwarded untouched.
    return forward;
}

// Only the two watchdogs stop here; the data already kept stays as it is.
void gpio_ubx_dr_stop(gps_service *service)
{
    sys_timer_cancel(ekf_watchdog, service);
    sys_timer_cancel(esf_watchdog, service);
}
