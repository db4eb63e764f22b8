// The receiver admin commands: the frames they send and their exact replies.
#include "ubx_fixture.h"
#include "read_to_end.h"

#include <fcntl.h>
#include <pty.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;

TEST_F(ubx_test, gpsrestart_sends_cfg_rst_of_the_requested_type)
{
    // Only the exact lowercase words select a type. A missing argument, upper case or a trailing
    // space all fall back to hot.
    const struct {
        const char *arg;
        const char *payload, *type;
    } cases[] = {
        {"cold", "FF FF 02 00", "cold"}, {"warm", "01 00 02 00", "warm"}, {"hot", "00 00 02 00", "hot"},
        {nullptr, "00 00 02 00", "hot"}, {"COLD", "00 00 02 00", "hot"}, {"cold ", "00 00 02 00", "hot"},
    };
    for (const auto &c : cases) {
        command(gpio_ubx_cmd_restart, "gpsrestart", c.arg);
        // The reply includes its terminating NUL, which the s literal keeps inside the
        // std::string.
        EXPECT_EQ(replies(), "GPS receiver reset\0"s) << (c.arg ? c.arg : "(none)");
        const auto frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        // Sync bytes B5 62, class 06, id 04, then a little-endian payload length of 4.
        EXPECT_EQ(hex_text(frames[0].substr(0, 6)), "B5 62 06 04 04 00");
        EXPECT_EQ(hex_text(payload(frames[0])), c.payload);
        EXPECT_EQ(count_log(LOG_INFO, "Resetting GPS receiver, type "s + c.type + "\n"), 1);
        // The log is cleared per case so the count sees only this case's line.
        captured_log().clear();
    }
    // Six resets are sent and none is acknowledged, so all six are still pending.
    EXPECT_EQ(ubx_pending_count(&gps), 6u) << "each waits for its acknowledgement";
}

TEST_F(ubx_test, gps_save_sends_cfg_cfg_saving_everything)
{
    command(gpio_ubx_cmd_save, "gps_save", nullptr);
    EXPECT_EQ(replies(), "GPS configuration saved.\0"s);
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    // The length field 0x0D announces a 13-byte payload.
    EXPECT_EQ(hex_text(frames[0].substr(0, 6)), "B5 62 06 09 0D 00");
    EXPECT_EQ(hex_text(payload(frames[0])), "00 00 00 00 FF FF 00 00 00 00 00 00 07");
}

TEST_F(ubx_test, gpsbaud_refuses_rates_outside_the_list_and_sends_nothing)
{
    // The rate is preset so the test can show that every refused argument leaves it unchanged.
    gps.baudrate = 9600;
    const struct {
        const char *arg, *reply;
    } cases[] = {
        {"4711", "Invalid baud rate 4711\n"}, {nullptr, "Invalid baud rate 0\n"},
        {"fast", "Invalid baud rate 0\n"},    {"-9600", "Invalid baud rate -9600\n"},
        {"1200", "Invalid baud rate 1200\n"},
    };
    for (const auto &c : cases) {
        command(gpio_ubx_cmd_baud, "gpsbaud", c.arg);
        EXPECT_EQ(replies(), c.reply);
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(gps.baudrate, 9600);
}

TEST_F(ubx_test, gpsbaud_sends_cfg_prt_and_switches_the_line_a_second_later)
{
    int master, slave;
    // A pseudo-terminal replaces the fixture's socket pair, because only a terminal has a speed
    // that tcgetattr can read back.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    close(gps.fd);
    gps.fd = slave; // the line itself, so that its speed can be read back
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // The line starts at 9600, so the later switch to 38400 can be observed.
    cfsetspeed(&before, B9600);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
    command(gpio_ubx_cmd_baud, "gpsbaud", "38400");
    EXPECT_EQ(replies(), "GPS rate changed to 38400.\nCall gps_save and adjust config file to make it permanent.");
    EXPECT_EQ(gps.baudrate, 38400);
    // Non-blocking mode lets read_to_end stop when the frame bytes run out instead of waiting for
    // more.
    fcntl(master, F_SETFL, O_NONBLOCK);
    const std::string wire = read_to_end(master);
    // Bytes 8 to 11 of the payload, 00 96 00 00, are 0x9600 little-endian, which is 38400.
    EXPECT_EQ(hex_text(wire), hex_text(frame(0x06, 0x00, hex("01 00 00 00 D0 08 00 00 00 96 00 00 07 00 07 00 00 00 00 00"))));
    // The command ran on a tick; 1 s is four ticks later, and the loop runs a timer of
    // four ticks on the fifth.
    termios tio{};
    tick(4);
    ASSERT_EQ(tcgetattr(slave, &tio), 0);
    EXPECT_NE(cfgetospeed(&tio), B38400) << "not before 1 s";
    tick(1);
    ASSERT_EQ(tcgetattr(slave, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B38400);
    EXPECT_EQ(cfgetispeed(&tio), B38400);
    // The descriptor is reconfigured in place and not reopened.
    EXPECT_EQ(gps.fd, slave);
    close(master);
}

TEST_F(ubx_test, gpsbaud_on_a_line_that_refuses_the_speed_closes_it)
{
    // A socket pair has no terminal attributes at all.
    command(gpio_ubx_cmd_baud, "gpsbaud", "115200");
    sent();
    // Five ticks reach the delayed switch. tcsetattr fails on a socket, the failure is logged, and
    // the descriptor is closed and set to -1.
    tick(5);
    EXPECT_EQ(count_log(LOG_ERR, "tcsetattr"), 1);
    EXPECT_EQ(gps.fd, -1);
}

TEST_F(ubx_test, nmearate_sets_the_rate_on_the_first_uart_of_every_matching_message)
{
    const struct {
        // The names are matched case-insensitively and by prefix: "gpgs" selects gpgsa, gpgsv and
        // gpgst. Extra letters after a full name are ignored, as in "gpzdaxyz". A missing rate
        // means 1, and 260 is sent as its low byte, 4.
        const char *arg;
        std::vector<std::string> payloads;
        std::string reply;
    } cases[] = {
        {"gpgga 5", {"F0 00 00 05 00 00 00 00"}, "GPS rate for 'gpgga' set to 5\n"},
        {"gpgs",
         {"F0 02 00 01 00 00 00 00", "F0 03 00 01 00 00 00 00", "F0 07 00 01 00 00 00 00"},
         "GPS rate for 'gpgsa' set to 1\nGPS rate for 'gpgsv' set to 1\nGPS rate for 'gpgst' set to 1\n"},
        {"GPRMC 0", {"F0 04 00 00 00 00 00 00"}, "GPS rate for 'gprmc' set to 0\n"},
        {"gpvtg 260", {"F0 05 00 04 00 00 00 00"}, "GPS rate for 'gpvtg' set to 4\n"},
        {"gpzdaxyz 2", {"F0 08 00 02 00 00 00 00"}, "GPS rate for 'gpzda' set to 2\n"},
        {"xx 5", {}, "Unknown message 'xx 5'\n"},
        {"-", {}, "Unknown message '-'\n"},
        {" 5", {}, "Unknown message ' 5'\n"},
        {nullptr, {}, "Unknown message ''\n"},
    };
    for (const auto &c : cases) {
        command(gpio_ubx_cmd_nmearate, "nmearate", c.arg);
        EXPECT_EQ(replies(), c.reply) << (c.arg ? c.arg : "(none)");
        std::vector<std::string> got;
        for (const auto &f : sent()) {
            // Every frame sent is a CFG-MSG (06 01) carrying the message's class F0, its id and
            // the rate.
            EXPECT_EQ(hex_text(f.substr(2, 2)), "06 01");
            got.push_back(hex_text(payload(f)));
        }
        EXPECT_EQ(got, c.payloads) << (c.arg ? c.arg : "(none)");
    }
}

TEST_F(ubx_test, nmeaquery_polls_and_answers_from_the_receivers_answers_on_the_next_tick)
{
    command(gpio_ubx_cmd_nmeaquery, "nmeaquery", nullptr);
    EXPECT_EQ(replies(), "No msg type specified\n");
    command(gpio_ubx_cmd_nmeaquery, "nmeaquery", "gpxyz");
    EXPECT_EQ(replies(), "Unknown msg 'gpxyz'\n");
    EXPECT_TRUE(sent().empty());

    // No answer has ever come: the query says nothing.
    command(gpio_ubx_cmd_nmeaquery, "nmeaquery", "gpgga");
    auto polls = sent();
    ASSERT_EQ(polls.size(), 1u);
    // The poll is a CFG-MSG holding only the class and id, F0 00.
    EXPECT_EQ(hex_text(polls[0]), "B5 62 06 01 02 00 F0 00 F9 11");
    tick(3);
    EXPECT_EQ(replies(), "");

    command(gpio_ubx_cmd_nmeaquery, "nmeaquery", "gpgs");
    polls = sent();
    ASSERT_EQ(polls.size(), 3u);
    EXPECT_EQ(hex_text(payload(polls[2])), "F0 07");
    // The receiver answers the first two at once; the third stays unanswered.
    EXPECT_EQ(receive(frame(0x06, 0x01, hex("F0 02 00 01 00 00 00 00"))), 0);
    EXPECT_EQ(receive(frame(0x06, 0x01, hex("F0 03 00 05 00 00 00 00"))), 0);
    // The answers are stored as they arrive, and the reply is built on the next tick. The
    // unanswered third query reports a failure showing 255/255.
    EXPECT_EQ(replies(), "") << "not before the next tick";
    tick(2);
    EXPECT_EQ(replies(), "Message interval of 'gpgsa': 1s\nMessage interval of 'gpgsv': 5s\n"
                         "Rate query failed: 255/255\n");
}

TEST_F(ubx_test, gpsversion_answers_a_second_after_the_poll)
{
    command(gpio_ubx_cmd_version, "gpsversion", nullptr);
    const auto polls = sent();
    ASSERT_EQ(polls.size(), 1u);
    // The version poll is MON-VER (0A 04) with an empty payload.
    EXPECT_EQ(hex_text(polls[0]), "B5 62 0A 04 00 00 0E 34");
    // The command ran on a tick. A one-second timer is four ticks later and runs on the fifth, so
    // four ticks are not enough.
    tick(4);
    EXPECT_EQ(replies(), "") << "not before 1 s";
    tick(1);
    EXPECT_EQ(replies(), "GPS Software versions:\n(not available)\n");

    command(gpio_ubx_cmd_version, "gpsversion", nullptr);
    // The capture's MON-VER answer arrives before the timer fires, so the reply is built from it.
    receive(first_frame(test_capture("receivers/ublox8-uniqid-monhw.log"), 0x0A, 0x04));
    tick(5);
    EXPECT_EQ(replies(), "GPS Software versions:\n"
                         "Software version: ROM CORE 3.01 (107888)\n"
                         "Hardware version: 00080000\n"
                         "ROM version:      FWVER=SPG 3.01\n");
    EXPECT_EQ(ubx_pending_count(&gps), 0u) << "a poll is not a configuration message";
}

TEST_F(ubx_test, assist_file_sets_and_shows_the_path)
{
    command(gpio_ubx_cmd_assist_file, "assist_file", nullptr);
    // With no path configured, nothing follows the colon.
    EXPECT_EQ(replies(), "INFO: AssistNow file: \n");
    command(gpio_ubx_cmd_assist_load, "assist_load", nullptr);
    EXPECT_EQ(replies(), "ERR: No AssistNow file configured\n");
    // An argument containing a space is kept whole as the path and gets no reply.
    command(gpio_ubx_cmd_assist_file, "assist_file", "/tmp/alp data.bin");
    EXPECT_EQ(replies(), "");
    command(gpio_ubx_cmd_assist_file, "assist_file", nullptr);
    EXPECT_EQ(replies(), "INFO: AssistNow file: /tmp/alp data.bin\n");
    EXPECT_EQ(gps.assist_now, "/tmp/alp data.bin");
}

} // namespace
