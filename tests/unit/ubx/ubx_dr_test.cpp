// The dead-reckoning engine's status frames, the three health checks with their shared
// restart escalation, the dead-reckoning commands and the odometer, on built frames and
// a real NEO-M8U capture, with a driven tick.
#include "ubx_fixture.h"

#include "gps/gps.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

namespace {

// Each restart the engine asks for is recorded here in order. SetUp clears the list and points
// gps.ubx.restart at record_restart.
std::vector<std::string> &restarts()
{
    static std::vector<std::string> levels;
    return levels;
}

void record_restart(gps_service *, const char *level) { restarts().emplace_back(level); }

// Writes the given number of low bytes least significant first: le(0x1234, 2) gives 34 12.
std::string le(uint32_t v, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

struct ekf_fields {
    // The defaults give a period that passes the speed tick check: 100 pulses in 1000 ms, all
    // scales at 100000 and all accuracies 0.
    uint32_t pulses = 100, period_ms = 1000, mean_gyro = 0;
    int16_t temperature = 0;
    int8_t direction = 1;
    uint8_t calibration = 0;
    int32_t pulse_scale = 100000, gyro_bias = 0, gyro_scale = 100000;
    int16_t pulse_acc = 0, bias_acc = 0, scale_acc = 0;
    uint8_t used = 0;
};

// NAV-EKFSTATUS as the receiver lays it out: 36 payload bytes.
std::string ekf_frame(const ekf_fields &f)
{
    // The field sizes are 4+4+4+2+1+1+4+4+4+2+2+2+1+1 bytes, which sums to 36.
    std::string p = le(f.pulses, 4) + le(f.period_ms, 4) + le(f.mean_gyro, 4) +
        le(static_cast<uint16_t>(f.temperature), 2) + static_cast<char>(f.direction) +
        static_cast<char>(f.calibration) + le(static_cast<uint32_t>(f.pulse_scale), 4) +
        le(static_cast<uint32_t>(f.gyro_bias), 4) + le(static_cast<uint32_t>(f.gyro_scale), 4) +
        le(static_cast<uint16_t>(f.pulse_acc), 2) + le(static_cast<uint16_t>(f.bias_acc), 2) +
        le(static_cast<uint16_t>(f.scale_acc), 2) + static_cast<char>(f.used) + '\0';
    return frame(0x01, 0x40, p);
}

// Packs a 24-bit value with a type in the top byte: word(0x123, 10) is 0x0A000123, written
// little-endian.
std::string word(uint32_t value24, unsigned type) { return le((value24 & 0xFFFFFF) | type << 24, 4); }

// ESF-MEAS: time tag, flags, id, then the data words.
std::string esf_meas(const std::string &words, uint16_t flags = 0)
{
    // The fixed time tag 1000 and id 7 appear again in the esfsettings reply.
    return frame(0x10, 0x02, le(1000, 4) + le(flags, 2) + le(7, 2) + words);
}

std::string tick_meas(uint32_t count) { return esf_meas(word(count, 10)); }

// ESF-STATUS: version, reserved, init bytes at 5 and 6, fusion mode at 12, sensors from 16.
std::string esf_status(unsigned fusion_mode, const std::string &sensors = "", unsigned count = 0)
{
    // The 16 header bytes come first; each sensor record of 4 bytes follows them.
    std::string p(16, '\0');
    p[5] = 0x01 | 0x02 << 2 | 0x03 << 5; // wheel ticks initialising, mount initialised, INS initialised
    p[6] = 0;                            // IMU off
    p[12] = static_cast<char>(fusion_mode);
    // The sensor count is set separately from the records appended, so a test can claim more
    // sensors than the frame holds.
    p[15] = static_cast<char>(count);
    return frame(0x10, 0x10, p + sensors);
}

class dr_test : public ubx_test {
protected:
    // A one-second answer made on the tick that runs the command lands five ticks later.
    static constexpr int answer_ticks = 5;

    void SetUp() override
    {
        ubx_test::SetUp();
        restarts().clear();
        gps.ubx.restart = record_restart;
        auto &ekf = gps.ekf;
        // Both rings have 15 slots, and -1 marks a slot as not valid. A period counts only with at
        // least 5 ticks and 5 pulses. The tick-to-pulse ratio must stay between 85 and 115
        // percent, and the calibration accuracy uses the 35/70 hysteresis.
        ekf.bufsize = 15;
        ekf.minpulses = 5;
        ekf.hyster_high = 70;
        ekf.hyster_low = 35;
        ekf.counter_high = 115;
        ekf.counter_low = 85;
        ekf.ticks.assign(15, -1);
        ekf.pulses.assign(15, -1);
    }

    // The tick counter is cumulative and starts away from zero, as a receiver's counter does.
    uint32_t ticks = 5000;

    // One EKF period: the receiver measured `measured` ticks and counted `pulses`.
    void period(uint32_t measured, uint32_t pulses)
    {
        // Each period adds to the running count, and the engine takes the difference from the
        // previous ESF-MEAS count.
        ticks += measured;
        // ESF-MEAS comes before EKF-STATUS so the period's tick difference is known when the
        // status frame closes the period.
        ASSERT_NE(receive(tick_meas(ticks)), 0);
        ekf_fields f;
        f.pulses = pulses;
        ASSERT_NE(receive(ekf_frame(f)), 0);
    }

    // The first period only sets the reference count; then `n` periods.
    void periods(int n, uint32_t measured, uint32_t pulses)
    {
        for (int i = 0; i < n; ++i)
            period(measured, pulses);
    }

    // Runs a command, waits the given number of ticks, then returns what was replied.
    std::string answer(void (*handler)(void *), const char *name, const char *arg = nullptr, int wait = 0)
    {
        command(handler, name, arg);
        tick(wait);
        return replies();
    }
};

TEST_F(dr_test, speed_tick_check_escalates_hot_warm_cold_hot_and_resets_on_a_pass)
{
    const std::string failed = "Speed tick check failed: value = 120 (high = 115, low = 85)\n";
    period(0, 100); // reference count only
    // Fourteen periods of 120 ticks per 100 pulses fill 14 of the 15 slots; a ratio of 120 is over
    // 115, but the check waits for a full ring.
    periods(14, 120, 100);
    EXPECT_TRUE(restarts().empty()) << "ring not full yet";
    // The fifteenth slot completes the ring, and the check fails at 120.
    period(120, 100);
    EXPECT_EQ(restarts(), (std::vector<std::string>{"hot"}));
    EXPECT_EQ(count_log(LOG_INFO, failed), 1);
    for (int v : gps.ekf.ticks)
        EXPECT_EQ(v, -1) << "rings cleared";

    // The rings are cleared after each restart, so each line needs a full 15 periods to fail
    // again. The levels run hot, warm, cold and then wrap back to hot.
    periods(15, 120, 100);
    periods(15, 120, 100);
    periods(15, 120, 100);
    EXPECT_EQ(restarts(), (std::vector<std::string>{"hot", "warm", "cold", "hot"}));

    // warm would be next; a full ring of good periods brings it back to hot.
    periods(15, 100, 100);
    EXPECT_EQ(restarts().size(), 4u);
    // The ring slides without clearing. After eleven short periods it holds 4×100 + 11×80 = 1280
    // ticks per 1500 pulses, above 85 percent. After twelve it holds 1260/1500, which is 84
    // percent.
    periods(12, 80, 100); // the twelfth short period pulls the ratio down to 84
    EXPECT_EQ(restarts(), (std::vector<std::string>{"hot", "warm", "cold", "hot", "hot"}));
    EXPECT_EQ(count_log(LOG_INFO, "Speed tick check failed: value = 84 (high = 115, low = 85)\n"), 1);
}

TEST_F(dr_test, a_short_period_invalidates_its_slot_until_the_rings_are_valid_again)
{
    period(0, 100);
    periods(10, 120, 100);
    // Three ticks is below the minimum of 5, so the slot is stored as -1 in both rings.
    period(3, 100); // fewer ticks than the minimum
    EXPECT_EQ(gps.ekf.ticks[gps.ekf.index], -1);
    EXPECT_EQ(gps.ekf.pulses[gps.ekf.index], -1);
    // The check needs all 15 slots valid. Fourteen more periods still leave the invalid slot in
    // the ring.
    periods(14, 120, 100); // 14 valid, the short one still in the ring
    EXPECT_TRUE(restarts().empty());
    period(120, 4); // too few pulses: the same
    periods(14, 120, 100);
    EXPECT_TRUE(restarts().empty());
    // This period overwrites the last invalid slot, the ring is fully valid, and the ratio of 120
    // fails.
    period(120, 100); // the ring is all valid now
    EXPECT_EQ(restarts(), (std::vector<std::string>{"hot"}));
}

TEST_F(dr_test, the_first_period_after_esf_data_appears_gives_no_tick_difference)
{
    // A receiver's tick counter does not start at zero: the first difference would be
    // the whole count.
    ticks = 7000000;
    // The first period gives no difference; otherwise it would count 7000100 ticks. Only 14 of
    // these 15 periods land in the ring.
    periods(15, 100, 100);
    EXPECT_TRUE(restarts().empty());
    // The sixteenth period fills the ring with ratios of 100, which pass.
    period(100, 100);
    EXPECT_TRUE(restarts().empty());
    EXPECT_EQ(gps.ekf.restart_level, 0u);
}

TEST_F(dr_test, calibration_drop_arms_at_80_and_fires_a_cold_restart_at_30)
{
    ekf_fields f;
    // Accuracies are in hundredths of a percent, so 8000 is 80 percent. The three values are
    // averaged.
    f.pulse_acc = f.bias_acc = f.scale_acc = 8000; // 80 %
    receive(ekf_frame(f));
    EXPECT_TRUE(gps.ekf.drop_armed);
    f.pulse_acc = f.bias_acc = f.scale_acc = 5000;
    // Fifty percent is above the low mark of 35, so nothing fires.
    receive(ekf_frame(f));
    EXPECT_TRUE(restarts().empty());
    // (2000 + 3000 + 4000) / 3 = 3000, which is 30 percent and below 35.
    f.pulse_acc = 2000, f.bias_acc = 3000, f.scale_acc = 4000; // average 30
    receive(ekf_frame(f));
    EXPECT_EQ(restarts(), (std::vector<std::string>{"cold"}));
    EXPECT_EQ(count_log(LOG_INFO, "EKF calibration drop, value = 30, high = 70, low = 35\n"), 1);
    EXPECT_FALSE(gps.ekf.drop_armed);
    receive(ekf_frame(f));
    EXPECT_EQ(restarts().size(), 1u) << "disarmed until the accuracy rises again";
}

TEST_F(dr_test, fusion_on_hold_at_start_requests_hot_once_and_ends_the_checking)
{
    // Fusion mode 2 is reported as on-hold. At level 0 the engine asks for hot, and the check
    // ends, so later frames ask for nothing.
    ASSERT_NE(receive(esf_status(2)), 0);
    EXPECT_EQ(restarts(), (std::vector<std::string>{"hot"}));
    EXPECT_EQ(count_log(LOG_INFO, "fusion filter mode check failed: value = on-hold "), 1);
    receive(esf_status(2));
    receive(esf_status(2));
    EXPECT_EQ(restarts().size(), 1u);
}

TEST_F(dr_test, fusion_check_goes_on_after_a_warm_restart_for_at_most_three_checks)
{
    // Starting at level 1, the check asks for warm, then cold, then hot; hot ends the checking, so
    // the fourth frame changes nothing. A restart from the fusion check also clears drop_armed.
    gps.ekf.restart_level = 1;
    gps.ekf.drop_armed = true;
    receive(esf_status(2)); // warm: checking continues
    EXPECT_FALSE(gps.ekf.drop_armed);
    receive(esf_status(2)); // cold
    receive(esf_status(2)); // hot: ends it
    receive(esf_status(2));
    EXPECT_EQ(restarts(), (std::vector<std::string>{"warm", "cold", "hot"}));
}

TEST_F(dr_test, a_fusing_filter_passes_the_check_and_resets_the_level)
{
    gps.ekf.restart_level = 2;
    // Mode 1, fusing, passes the check, sets the level back to 0, and ends the checking.
    receive(esf_status(1));
    EXPECT_TRUE(restarts().empty());
    EXPECT_EQ(gps.ekf.restart_level, 0u);
    receive(esf_status(2)); // checking has ended
    EXPECT_TRUE(restarts().empty());
}

TEST_F(dr_test, ekfstatus_replies_the_fed_frame_and_nothing_ten_seconds_later)
{
    // Before any EKF-STATUS frame, the command reports that no data is available.
    EXPECT_EQ(answer(gpio_ubx_cmd_ekfstatus, "ekfstatus"), "No EKF data available\n");
    ekf_fields f;
    f.pulses = 1234;
    f.mean_gyro = 12345;
    // The temperature is in 1/256 degree units, so 25.5 × 256 = 6528, which is shown as 25.50.
    f.temperature = static_cast<int16_t>(25.5 * 256);
    // The three two-bit calibration states 1, 2 and 3 are shown as Calibrating, Coarse Calib and
    // Fine Calib. Each row shows its own accuracy: pulse 100 gives 1.00 percent, scale 50 gives
    // 0.50 percent, and bias 250 gives 2.50 percent.
    f.calibration = 1 | 2 << 2 | 3 << 4;
    f.pulse_scale = 100000;
    f.gyro_bias = 12345;
    f.gyro_scale = 100500;
    f.pulse_acc = 100, f.bias_acc = 250, f.scale_acc = 50;
    f.used = 0x01 | 0x04 | 0x10 | 0x20 | 0x80;
    ASSERT_NE(receive(ekf_frame(f)), 0);
    // The scaled values are pulse_scale 100000 as 1000.0 ticks per km, gyro_scale 100500 as 1.005,
    // gyro_bias 12345 as 0.12345 rad/s, and mean_gyro 12345 as 123.45.
    const std::string expected =
        "Sensor Data\n"
        " Speed Ticks                                1234          [Ticks/Period]\n"
        " Period                                  1.000 s                     [s]\n"
        " Mean Gyro                                123.45              [0..65535]\n"
        " Temperature                               25.50                    [\xB0" "C]\n"
        " Direction                               Forward\n"
        "Filter Data:\n"
        " Sensor Data Used                     Ticks Gyro\n"
        " Sensor Failure                            Ticks\n"
        " GPS Data Used                     GPSPos GPSVel\n"
        " Scale Factor Ticks            1000.0 [Ticks/km]       Calibrating 1.00%\n"
        " Scale Factor Gyro                     1.005 [-]      Coarse Calib 0.50%\n"
        " Bias Gyro                       0.12345 [rad/s]        Fine Calib 2.50%\n";
    EXPECT_EQ(answer(gpio_ubx_cmd_ekfstatus, "ekfstatus"), expected);
    tick(37); // 38 ticks since the frame: 9.5 s
    EXPECT_EQ(answer(gpio_ubx_cmd_ekfstatus, "ekfstatus").substr(0, 12), "Sensor Data\n");
    // Two more ticks reach the ten-second limit, and the stored frame is dropped.
    tick(2);
    EXPECT_EQ(answer(gpio_ubx_cmd_ekfstatus, "ekfstatus"), "No EKF data available\n");
}

TEST_F(dr_test, a_new_frame_restarts_the_ekf_watchdog)
{
    // Each wait is 30 ticks (7.5 s). The second frame restarts the watchdog, so the data is still
    // there 15 s after the first frame.
    receive(ekf_frame({}));
    tick(30);
    receive(ekf_frame({}));
    tick(30);
    EXPECT_EQ(answer(gpio_ubx_cmd_ekfstatus, "ekfstatus").substr(0, 12), "Sensor Data\n");
}

TEST_F(dr_test, corrupt_ekf_status_is_dropped_corrupt_esf_is_logged_and_forwarded)
{
    std::string bad = ekf_frame({});
    // Byte 10 lies inside the payload, which starts at byte 6, so the checksum no longer matches.
    bad[10] ^= 1;
    // The corrupt EKF-STATUS frame is consumed and not stored, and it leaves exactly one error
    // line.
    EXPECT_EQ(receive(bad), 0);
    EXPECT_EQ(answer(gpio_ubx_cmd_ekfstatus, "ekfstatus"), "No EKF data available\n");
    ASSERT_EQ(captured_log().size(), 1u);
    EXPECT_EQ(captured_log()[0].priority, LOG_ERR);
    EXPECT_EQ(captured_log()[0].text.rfind("EKF Status checksum failure: ", 0), 0u);

    std::string esf = tick_meas(42);
    const std::string good_sum = esf.substr(esf.size() - 2);
    // Only the second checksum byte is spoiled. The expected log line shows the good bytes first
    // and then the received bytes.
    esf[esf.size() - 1] ^= 0x55;
    char expected[80];
    std::snprintf(expected, sizeof expected, "ESF checksum failure: exp %02x %02x, recv %02x %02x",
                  static_cast<unsigned char>(good_sum[0]), static_cast<unsigned char>(good_sum[1]),
                  static_cast<unsigned char>(esf[esf.size() - 2]), static_cast<unsigned char>(esf[esf.size() - 1]));
    // The corrupt ESF frame is still parsed and forwarded: its tick count of 42 is stored.
    EXPECT_NE(receive(esf), 0);
    EXPECT_EQ(count_log(LOG_ERR, expected), 1);
    ASSERT_TRUE(gps.ubx.esf);
    EXPECT_EQ(gps.ubx.esf->ticks, 42);
}

TEST_F(dr_test, frames_too_short_to_read_are_forwarded_untouched)
{
    // Each payload is shorter than its reader needs: EKF-STATUS needs 36 bytes, ESF-MEAS needs an
    // 8-byte header, ESF-STATUS, ALG and CFG-EKF each need 16.
    const std::string cases[] = {
        frame(0x01, 0x40, std::string(20, '\x11')), frame(0x10, 0x02, std::string(6, '\x22')),
        frame(0x10, 0x10, std::string(12, '\x33')), frame(0x10, 0x14, std::string(10, '\x44')),
        frame(0x06, 0x12, std::string(4, '\x55')),
    };
    for (const std::string &f : cases)
        EXPECT_NE(receive(f), 0) << hex_text(f);
    // Because every frame was too short, none of the parsed states was created.
    EXPECT_FALSE(gps.ubx.ekf);
    EXPECT_FALSE(gps.ubx.esf);
    EXPECT_FALSE(gps.ubx.esf_status);
    EXPECT_FALSE(gps.ubx.esf_alg);
    EXPECT_FALSE(gps.ubx.ekf_settings);
}

TEST_F(dr_test, esf_meas_words_sign_extension_ticks_and_calibration_time_tag)
{
    // Gyro z -1, ticks 0x123 with the backward bit, temperature 2550, accel x -1000,
    // an unknown type, then a calibration time tag whose high byte looks like gyro z.
    const std::string words = word(0xFFFFFF, 5) + word(0x800123, 10) + word(2550, 12) +
        word(static_cast<uint32_t>(-1000), 16) + word(1, 20) + word(0x000010, 5);
    // With flag 0x08 the last word is a calibration time tag; it is not read as a second gyro z
    // value.
    ASSERT_NE(receive(esf_meas(words, 0x08)), 0);
    EXPECT_EQ(count_log(LOG_WARNING, "Unknown ESF message: type 20\n"), 1);
    const std::string reply = answer(gpio_ubx_cmd_esfsettings, "esfsettings", nullptr, answer_ticks);
    // Gyro z is sign-extended from 0xFFFFFF to -1 and divided by 4096, giving -0.000244. Ticks
    // lose the top bit, so 0x800123 becomes 0x123 = 291. The temperature 2550 is divided by 100
    // and the acceleration -1000 by 1000.
    EXPECT_EQ(reply, "ESF settings\n Single Tick: 291\n Direction: Forwards\n Temperature: 25.500000\n"
                     " Gyro x axis: 0.000000\n Gyro y axis: 0.000000\n Gyro z axis: -0.000244\n"
                     " Accelerometer x: -1.000000\n Accelerometer y: 0.000000\n Accelerometer z: 0.000000\n"
                     " ID: 7\n Time Tag: 1000\n Flags: 00000008\n");
    const std::vector<std::string> polls = sent();
    ASSERT_EQ(polls.size(), 1u);
    // The command polls with an empty ESF-MEAS.
    EXPECT_EQ(hex_text(polls[0]), hex_text(frame(0x10, 0x02, "")));
}

TEST_F(dr_test, esf_settings_vanish_ten_seconds_after_the_last_esf_frame)
{
    receive(tick_meas(5));
    tick(30);
    // The first wait is 7.5 s. ESF-STATUS restarts the timer, so the data is still there after
    // another 7.5 s. The last 15 ticks bring it to 11.25 s after the status frame, and the data is
    // gone.
    receive(esf_status(1)); // ESF-STATUS keeps the measurements alive too
    tick(30);
    EXPECT_TRUE(gps.ubx.esf);
    tick(15);
    EXPECT_EQ(answer(gpio_ubx_cmd_esfsettings, "esfsettings", nullptr, answer_ticks), "No ESF settings available\n");
}

TEST_F(dr_test, esfcalibration_names_states_and_sensor_calibrations)
{
    EXPECT_EQ(answer(gpio_ubx_cmd_esfcalibration, "esfcalibration", nullptr, answer_ticks),
              "No ESF calibration data available\n");
    // Gyro z calibrated, ticks calibrating, accel y not calibrated, type 7 skipped; the
    // count claims nine sensors but the frame holds four.
    const std::string sensors = std::string("\x05\x02\0\0", 4) + std::string("\x0A\x01\0\0", 4) +
        std::string("\x11\x00\0\0", 4) + std::string("\x07\x03\0\0", 4);
    receive(esf_status(1, sensors, 9));
    // Header byte 5 was built as 1 | 2 << 2 | 3 << 5, which is shown as initializing, initialized
    // and initialized. Byte 6 is 0, so the IMU is off.
    EXPECT_EQ(answer(gpio_ubx_cmd_esfcalibration, "esfcalibration", nullptr, answer_ticks),
              "ESF calibration status:\n Fusion Filter Mode: fusion\n IMU State: off\n"
              " Wheel-tick Sensor Status: initializing\n INS Status: initialized\n"
              " IMU-mount Alignment Status: initialized\n\n Temperature: not available\n"
              " Single Tick: calibrating\n Gyro x axis: not available\n Gyro y axis: not available\n"
              " Gyro z axis: calibrated\n Accelerometer x: not available\n Accelerometer y: not calibrated\n"
              " Accelerometer z: not available\n");
}

TEST_F(dr_test, esfalg_angles_and_status)
{
    EXPECT_EQ(answer(gpio_ubx_cmd_esfalg, "esfalg", nullptr, answer_ticks), "ESF ALG Status:\n(not available)\n");
    std::string p(16, '\0');
    // The angles are in hundredths of a degree: 12345 at offset 8 is yaw 123.45, -250 at 12 is
    // pitch -2.50, and 1000 at 14 is roll 10.00.
    p[5] = 9;
    p.replace(8, 2, le(12345, 2));
    p.replace(12, 2, le(static_cast<uint16_t>(-250), 2));
    p.replace(14, 2, le(1000, 2));
    EXPECT_NE(receive(frame(0x10, 0x14, p)), 0);
    EXPECT_EQ(answer(gpio_ubx_cmd_esfalg, "esfalg", nullptr, answer_ticks),
              "ESF ALG Status:\nAlignment Status: fine\nAlignment Error: unknown\nRoll angle: 10.00\n"
              "Pitch angle: -2.50\nYaw angle: 123.45\n");
}

TEST_F(dr_test, real_neo_m8u_esf_frames_are_read_and_forwarded)
{
    const std::string stream = test_capture("receivers/ublox-neo-m8u.log");
    int fed = 0;
    // Scans for sync bytes and reads the little-endian length at offsets 4 and 5. Only class 0x10
    // frames whose rebuilt checksum matches the capture are fed, so chance sync bytes are skipped.
    for (std::size_t at = stream.find("\xB5\x62"); at != std::string::npos; at = stream.find("\xB5\x62", at + 1)) {
        if (at + 8 > stream.size())
            break;
        const std::size_t n = static_cast<unsigned char>(stream[at + 4]) | static_cast<unsigned char>(stream[at + 5]) << 8;
        if (at + 8 + n > stream.size() || stream[at + 2] != '\x10')
            continue;
        const std::string f = stream.substr(at, 8 + n);
        if (frame(0x10, static_cast<unsigned char>(f[3]), f.substr(6, n)) != f)
            continue;
        EXPECT_NE(receive(f), 0);
        ++fed;
    }
    EXPECT_GT(fed, 10);
    for (const log_line &l : captured_log())
        EXPECT_EQ(l.text.find("checksum"), std::string::npos) << l.text;
    EXPECT_TRUE(gps.ubx.esf);
    EXPECT_TRUE(gps.ubx.esf_status);
    EXPECT_TRUE(gps.ubx.esf_alg);
}

struct sent_case {
    void (*handler)(void *);
    const char *name, *arg;
    unsigned cls, id;
    std::string payload, reply;
};

TEST_F(dr_test, commands_send_their_message_and_reply)
{
    const auto z = [](std::size_t n) { return std::string(n, '\0'); };
    // Builds the 16-byte CFG-EKF payload with only bytes 0, 1 and 3 set.
    const auto ekf = [&](char b0, char b1, char b3) {
        std::string p = z(16);
        p[0] = b0, p[1] = b1, p[3] = b3;
        return p;
    };
    // Replies that include their terminating NUL are built with an explicit length: "EKF
    // calibration reset." has 22 characters, 23 with the NUL. odomsg without an argument sends the
    // "on" message but replies nothing.
    const sent_case cases[] = {
        {gpio_ubx_cmd_ekfon, "ekfon", nullptr, 0x06, 0x01, hex("01 40 00 01 00 00 00 00"),
         std::string("EKF status message enabled.", 28)},
        {gpio_ubx_cmd_ekfoff, "ekfoff", nullptr, 0x06, 0x01, hex("01 40 00 00 00 00 00 00"),
         std::string("EKF status message disabled.", 29)},
        {gpio_ubx_cmd_esfon, "esfon", nullptr, 0x06, 0x01, hex("10 02 00 01 00 00 00 00"),
         std::string("ESF Measurement messages enabled.", 34)},
        {gpio_ubx_cmd_esfoff, "esfoff", nullptr, 0x06, 0x01, hex("10 02 00 00 00 00 00 00"),
         std::string("ESF Measurement messages disabled.", 35)},
        {gpio_ubx_cmd_ekfdisable, "ekfdisable", nullptr, 0x06, 0x12, ekf(1, 0, 0),
         "Dead Reckoning disabled\n(Note: There's a bug in GPS firmware <= 6.03; it always shows 'on'.)\n"},
        {gpio_ubx_cmd_ekfenable, "ekfenable", nullptr, 0x06, 0x12, ekf(0, 0, 0), "Dead Reckoning enabled"},
        {gpio_ubx_cmd_ekfreset, "ekfreset", nullptr, 0x06, 0x12, ekf(0, 6, 0),
         std::string("EKF calibration reset.", 23)},
        {gpio_ubx_cmd_gyro_invert, "gyro_invert", nullptr, 0x06, 0x12, ekf(0, '\x80', 2),
         "Gyro: inverted, Direction: forward"},
        {gpio_ubx_cmd_gyro_revert, "gyro_revert", nullptr, 0x06, 0x12, ekf(0, '\x80', 0),
         "Gyro: reverted, Direction: forward"},
        {gpio_ubx_cmd_resetalg, "resetalg", nullptr, 0x10, 0x13, "", std::string("ESF ALG calibration reset.", 27)},
        {gpio_ubx_cmd_odomsg, "odomsg", "on", 0x06, 0x01, hex("01 09 01 01 00 00 00 00"), "UBX-NAV-ODO on"},
        {gpio_ubx_cmd_odomsg, "odomsg", nullptr, 0x06, 0x01, hex("01 09 01 01 00 00 00 00"), ""},
        {gpio_ubx_cmd_odomsg, "odomsg", "off", 0x06, 0x01, hex("01 09 00 00 00 00 00 00"), "UBX-NAV-ODO off"},
        {gpio_ubx_cmd_odometer, "odometer", nullptr, 0x06, 0x1E, "", ""},
    };
    for (const sent_case &c : cases) {
        SCOPED_TRACE(c.name);
        // drop_armed is set before every case, so only ekfreset and resetalg are shown to clear
        // it.
        gps.ekf.drop_armed = true;
        EXPECT_EQ(answer(c.handler, c.name, c.arg), c.reply);
        const std::vector<std::string> frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(hex_text(frames[0]), hex_text(frame(c.cls, c.id, c.payload)));
        const bool disarms = c.handler == gpio_ubx_cmd_ekfreset || c.handler == gpio_ubx_cmd_resetalg;
        EXPECT_EQ(gps.ekf.drop_armed, !disarms);
    }
}

TEST_F(dr_test, direction_flag_goes_into_the_gyro_message)
{
    EXPECT_EQ(answer(gpio_ubx_cmd_direction, "direction", "invert"), std::string("Direction pin inverted.", 24));
    EXPECT_TRUE(gps.dr_invert_direction);
    EXPECT_EQ(answer(gpio_ubx_cmd_gyro_invert, "gyro_invert"), "Gyro: inverted, Direction: reverse");
    // Byte 3 carries 0x02 for the inverted gyro and 0x01 for the inverted direction pin; they are
    // set together here, which gives 3.
    EXPECT_EQ(payload(sent().at(0))[3], 3);
    EXPECT_EQ(answer(gpio_ubx_cmd_direction, "direction", "revert"), std::string("Direction pin reverted.", 24));
    EXPECT_FALSE(gps.dr_invert_direction);
    EXPECT_EQ(answer(gpio_ubx_cmd_direction, "direction", "sideways"), "Unknown command <sideways>.");
    // The direction command only changes a flag and sends no frame.
    EXPECT_TRUE(sent().empty());
}

TEST_F(dr_test, settings_polls_answer_a_second_later_from_the_cfg_ekf_answer)
{
    command(gpio_ubx_cmd_ekfsettings, "ekfsettings", nullptr);
    EXPECT_EQ(hex_text(sent().at(0)), hex_text(frame(0x06, 0x12, "")));
    tick(answer_ticks - 1);
    EXPECT_EQ(replies(), "");
    tick(1);
    EXPECT_EQ(replies(), "No EKF settings available\n");

    std::string p(16, '\0');
    // Without an argument, both commands answer from the stored CFG-EKF frame.
    p[3] = 2; // gyro inverted, direction pin forward
    EXPECT_NE(receive(frame(0x06, 0x12, p)), 0);
    EXPECT_EQ(answer(gpio_ubx_cmd_ekfsettings, "ekfsettings", nullptr, answer_ticks),
              "EKF settings\n EKF enabled: yes\n Gyro axis: inverted\n Direction pin: forward\n");
    EXPECT_EQ(answer(gpio_ubx_cmd_direction, "direction", nullptr, answer_ticks), "Direction pin: inverted\n");
    p[0] = 1;
    p[3] = 1;
    receive(frame(0x06, 0x12, p));
    // With byte 0 set the EKF shows as disabled, and the axis and pin lines are left out.
    EXPECT_EQ(answer(gpio_ubx_cmd_ekfsettings, "ekfsettings", nullptr, answer_ticks), "EKF settings\n EKF enabled: no\n");
    EXPECT_EQ(answer(gpio_ubx_cmd_direction, "direction", nullptr, answer_ticks), "Direction pin: reverted\n");
}

TEST_F(dr_test, odometer_words_and_their_limits)
{
    struct odo_case {
        const char *arg;
        int flags, profile, speed, distance;
        std::string reply;
    } cases[] = {
        {"on profile 9 speed 30 distance 300", 3, 3, 10, 50, "Odometer enabled, prof car (3), speed 1.00m/s, radius 50m\n"},
        {"on prof 0 sp 2.5 dist 12", 3, 0, 25, 12, "Odometer enabled, prof running (0), speed 2.50m/s, radius 12m\n"},
        {"on profile 4 speed 0.3 distance 255", 3, 4, 3, 255,
         "Odometer enabled, prof custom (4), speed 0.30m/s, radius 255m\n"},
        {"on distance", 3, 3, 10, 50, "Odometer enabled, prof car (3), speed 1.00m/s, radius 50m\n"},
        {"off profile 1", 0, 1, 10, 50, "Odometer disabled"},
    };
    for (const odo_case &c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(answer(gpio_ubx_cmd_odometer, "odometer", c.arg), c.reply);
        const std::vector<std::string> frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        std::string expected(20, '\0');
        expected[4] = static_cast<char>(c.flags);
        expected[5] = static_cast<char>(c.profile);
        expected[12] = static_cast<char>(c.speed);
        expected[13] = static_cast<char>(c.distance);
        expected[16] = '\x99';
        expected[17] = '\x4C';
        EXPECT_EQ(hex_text(frames[0]), hex_text(frame(0x06, 0x1E, expected)));
    }
}

TEST_F(dr_test, odometer_start_sends_the_odometer_after_one_second_and_its_messages_after_two)
{
    gpio_odometer_start(ctx.get());
    // The CFG-ODO goes out on the fifth tick after the start, with flags 3.
    tick(4);
    EXPECT_TRUE(sent().empty());
    tick(1);
    std::vector<std::string> frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(frames[0][3]), 0x1E);
    EXPECT_EQ(payload(frames[0])[4], 3);
    tick(3);
    EXPECT_TRUE(sent().empty());
    // The message enable goes out four ticks after that, two seconds from the start.
    tick(1);
    frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex_text(frames[0]), hex_text(frame(0x06, 0x01, hex("01 09 01 01 00 00 00 00"))));
    EXPECT_EQ(replies(), "") << "nobody asked: no reply";
}

} // namespace
