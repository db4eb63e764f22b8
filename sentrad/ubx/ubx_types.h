// State of the UBX engine, kept in the GPS service record: configuration messages
// waiting for the receiver's acknowledgement, the AssistNow transfer, and what the
// receiver last told about its firmware and its NMEA output rates.
#pragma once

#include <array>
#include <list>
#include <optional>
#include <string>
#include <vector>

struct gps_service;
struct sys_timer;

// A sent CFG message (or id 0x13) that the receiver has not acknowledged yet.
struct ubx_pending {
    gps_service *service = nullptr;
    std::vector<unsigned char> payload;
    unsigned char cls = 0, id = 0;
    int resends = 0;
    sys_timer *timer = nullptr; // one-shot resend timer, data: this entry
};

// Dead-reckoning status the receiver last reported.
struct ubx_ekf_status { // NAV-EKFSTATUS
    int pulses = 0;
    double period = 0, mean_gyro = 0, temperature = 0;
    int direction = 0;
    unsigned calibration = 0; // bits 0-1 ticks, 2-3 gyro scale, 4-5 gyro bias
    double pulse_scale = 0, gyro_bias = 0, gyro_scale = 0;
    double pulse_scale_accuracy = 0, gyro_bias_accuracy = 0, gyro_scale_accuracy = 0;
    unsigned used = 0; // measurements used and sensor failures
};

struct ubx_esf_meas { // ESF-MEAS, updated in place by every message
    unsigned time_tag = 0, flags = 0, id = 0;
    int gyro_x = 0, gyro_y = 0, gyro_z = 0, acc_x = 0, acc_y = 0, acc_z = 0;
    int ticks = 0;
    int direction = 0;
    int temperature = 0;
    int ticks_at_ekf = 0;      // single-tick count at the previous EKF status
    bool ticks_at_ekf_known = false;
};

// Calibration texts of the eight sensors, in this order.
enum ubx_sensor { sensor_gyro_z, sensor_tick, sensor_temperature, sensor_gyro_y, sensor_gyro_x,
                  sensor_acc_x, sensor_acc_y, sensor_acc_z, sensor_count };

struct ubx_esf_status { // ESF-STATUS, kept for the life of the process
    std::string fusion_mode, imu, wheel_tick, ins, mount;
    std::array<std::string, sensor_count> calibration;
    int fusion_checks = 1; // next fusion check (1 to 3), -1 when checking has ended
};

struct ubx_esf_alg { // ESF-ALG
    std::string status;
    double roll = 0, pitch = 0, yaw = 0;
};

// First four payload bytes of a CFG-MSG answer: class, id, rate on port 0, on port 1.
using ubx_rate_answer = std::array<unsigned char, 4>;

struct ubx_state {
    std::list<ubx_pending> pending; // oldest first; entries keep their address

    int assist_file = -1;   // AssistNow data file while a transfer runs
    int assist_client = 0;  // our own duplicate of the requester's descriptor, 0: log only
    bool assist_end = false; // the end marker has gone out
    sys_timer *assist_watchdog = nullptr;

    std::optional<std::string> sw_version, hw_version, rom_version;
    // Per NMEA message id 0..15; created by the first answer (entries unanswered so far
    // read as id 255, which the query reports as a failure).
    std::optional<std::array<ubx_rate_answer, 16>> rates;

    std::optional<ubx_ekf_status> ekf; // gone 10 s after the last NAV-EKFSTATUS
    std::optional<ubx_esf_meas> esf;   // gone 10 s after the last ESF-MEAS or ESF-STATUS
    std::optional<ubx_esf_status> esf_status;
    std::optional<ubx_esf_alg> esf_alg;
    std::optional<std::array<unsigned char, 16>> ekf_settings; // last CFG-EKF answer

    // How the health checks ask for a receiver restart ("hot", "warm", "cold"); the daemon
    // routes it through the admin dispatch. Unset: the request is only logged.
    void (*restart)(gps_service *service, const char *level) = nullptr;
};
