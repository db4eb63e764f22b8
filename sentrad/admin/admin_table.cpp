// The command table: name, argument text and help text as the console tool's users see
// them with "help". Entries without a handler are listed but do nothing yet; "quit" is
// for interactive clients only (they close the connection themselves).
#include "admin/admin_commands.h"

#include "admin/admin_io.h"
#include "gps/connection_commands.h"
#include "gps/gps_commands.h"
#include "gps/gptxt.h"
#include "modem/modem.h"
#include "ubx/ubx.h"

// Each row gives the handler, the command name, the argument text and the help text. The list ends
// at the first row whose name is null. A null handler with a name, which here is only "quit",
// shows the command in the list but runs nothing in the daemon. Two names can share one handler:
// "show_dips" and "dips" both call gpio_admin_cmd_dips, so nothing in this table separates their
// verbose and short output. Handlers come from the admin, ubx, gps, modem and sms headers included
// above, so a new row needs its handler declared in one of them.
const admin_command gpio_admin_commands[] = {
    {gpio_admin_cmd_show_gpi, "show_gpi", "", "show_gpi: show status of all GPI ports (verbose output)"},
    {gpio_admin_cmd_gpi, "gpi", "", "show status of all GPI ports (short output)"},
    {gpio_admin_cmd_out_on, "out_on", "", "switch gpo on"},
    {gpio_admin_cmd_out_off, "out_off", "", "switch gpo off"},
    {gpio_admin_cmd_hysteresis, "hysteresis", "", "Show hysteresis of input ports"},
    {gpio_ubx_cmd_version, "gpsversion", "", "show version of GPS receiver firmware"},
    {gpio_gps_cmd_gps, "gps", "[off|on]", "stop/restart reading from GPS receiver"},
    {gpio_ubx_cmd_assist_file, "assist_file", "<file>", "set name of file to load into GPS receiver"},
    {gpio_ubx_cmd_assist_load, "assist_load", "", "load configured file into GPS receiver"},
    {gpio_ubx_cmd_restart, "gpsrestart", "[hot|warm|cold]", "restart GPS receiver"},
    {gpio_ubx_cmd_baud, "gpsbaud", "<rate>", "set baud rate of GPS receiver (9600, 19200, 38400, 57600, 115200)"},
    {gpio_ubx_cmd_nmearate, "nmearate", "<msgtype> [<rate>]", "set message rate of msgtype (e.g. gpgga, gpgsv) to rate (1)"},
    {gpio_ubx_cmd_nmeaquery, "nmeaquery", "<msgtype>", "query message rate of msgtype"},
    {gpio_ubx_cmd_odometer, "odometer", "[on|off] [profile P] [speed S] [distance d]",
     "enable or disable odometer functionality, and configure low pass filter"},
    {gpio_ubx_cmd_odomsg, "odomsg", "[on|off]", "enable or disable odometer UBX messages"},
    {gpio_admin_cmd_profile, "profile", "<chain> [<nr>]", "Set profile <nr> on chain <chain>. If nr is not given, use 0"},
    {gpio_admin_cmd_rules, "rules", "", "Print all filter rules"},
    {gpio_admin_cmd_rules_debug, "rules_debug", "", "Print internal states of filter rules to logfile"},
    {gpio_admin_cmd_filter_reset, "filter_reset", "<name>", "Reset distance and time interval for filter <name>"},
    {gpio_ubx_cmd_ekfstatus, "ekfstatus", "", "show status of dead reckoning calibration"},
    {gpio_ubx_cmd_ekfdisable, "ekfdisable", "", "disable Dead Reckoning"},
    {gpio_ubx_cmd_ekfenable, "ekfenable", "", "enable Dead Reckoning"},
    {gpio_ubx_cmd_ekfon, "ekfon", "", "enable EKF status messages"},
    {gpio_ubx_cmd_ekfoff, "ekfoff", "", "disable EKF status messages"},
    {gpio_ubx_cmd_ekfreset, "ekfreset", "", "reset EKF calibration"},
    {gpio_ubx_cmd_ekfsettings, "ekfsettings", "", "show EKF settings"},
    {gpio_ubx_cmd_esfon, "esfon", "", "enable ESF measure messages"},
    {gpio_ubx_cmd_esfoff, "esfoff", "", "disable ESF measure messages"},
    {gpio_ubx_cmd_esfsettings, "esfsettings", "", "show ESF settigns"},
    {gpio_ubx_cmd_esfcalibration, "esfcalibration", "", "show ESF calibration"},
    {gpio_ubx_cmd_esfalg, "esfalg", "", "show calibration status and angles"},
    {gpio_ubx_cmd_resetalg, "resetalg", "", "reset esf alg calibration"},
    {gpio_ubx_cmd_gyro_invert, "gyro_invert", "", "device is mounted upside down, invert gyro rotation sense"},
    {gpio_ubx_cmd_gyro_revert, "gyro_revert", "", "revert gyro to normal mount position"},
    {gpio_ubx_cmd_direction, "direction", "[invert|revert]", "invert or revert direction pin"},
    {gpio_ubx_cmd_save, "gps_save", "", "Save current configuration of gps receiver"},
    {gpio_admin_cmd_dips, "show_dips", "", "Show status of external DIP switches (vebose output)"},
    {gpio_admin_cmd_dips, "dips", "", "Show status of external DIP switches"},
    {gpio_gps_cmd_connections, "connections", "", "list all configured tcp-, udp- and serial connections"},
    {gpio_gps_cmd_add_connection, "add_connection", "", "add new (temporary) connection, syntax as in config file"},
    {gpio_gps_cmd_gptxt, "gptxt", "[text]", "send [text] as $GPTXT message"},
    {gpio_modem_cmd_roamingon, "roamingon", "<modem>", "enable dataroaming on both modem () or on one specific (1,2)"},
    {gpio_modem_cmd_roamingoff, "roamingoff", "<modem>", "disable dataroaming on both modem () or on one specific (1,2)"},
    {gpio_modem_cmd_roamingstatus, "roamingstatus", "<modem>",
     "show if roaming is enabled or disabled on both modem () or on one specific (1,2)"},
    {gpio_gps_cmd_queue, "gps_queue", "", "Show status of GPS message queue (debug)"},
    {gpio_admin_cmd_ledcheck, "ledcheck", "", "check if all leds work properly"},
    {gpio_sms_cmd_fakesms, "fakesms", "[\"]<nbr>[\"] <text>", "fake SMS reception"},
    {gpio_admin_cmd_pic, "pic", "[on|off]", "off: prevent sentrad from accessing serial port to PIC"},
    {gpio_admin_cmd_reload, "reload", "[all]", "reload config file"},
    {gpio_admin_cmd_switch, "switch", "", "Show status of switch ports"},
    {gpio_admin_cmd_help, "help", "", "show all available commands"},
    {nullptr, "quit", "", "exit program, also ctrl-d"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Checks at compile time that the table has exactly ADMIN_COMMAND_COUNT named rows plus the
// terminator. It holds 52 named rows, from "show_gpi" to "quit", plus the null row, which is 53
// elements, so ADMIN_COMMAND_COUNT must be 52. Adding or removing a row without changing that
// constant stops the build.
static_assert(sizeof gpio_admin_commands / sizeof gpio_admin_commands[0] == ADMIN_COMMAND_COUNT + 1);
