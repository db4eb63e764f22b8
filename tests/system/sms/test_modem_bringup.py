"""The modem bring-up of sentrad against the modem simulator through the real SMS/AT worker:
the SIM's PIN state, PIN entry, the table of known SIMs and the make of the modem."""
import re
import syslog
import time

from sms_rig import config


def bringup_config(modem: str, ppp: str = "[ppp]\nmodem = modem1\nstart = yes\nrestart = yes\n") -> str:
    return config({}, ppp + "[modem]\nname = modem1\nctrl = /dev/tsctrl\nslot = 0\ngpio = 5\ndisable = 6\n"
                  + modem)


def test_a_three_digit_pin_is_refused_before_the_modem_sees_it(sandbox, sms):
    modem = sms.modem(0, pin="1234")
    sms.system_up()
    sms.start(bringup_config("sim_pin = 123\n"))
    sandbox.wait_log("SIM PIN too short (3 chars)", priority=syslog.LOG_ERR, ident="sentrad")
    assert "at+cpin?" in modem.commands()
    assert not [c for c in modem.commands() if c.startswith("at+cpin=")]


def test_a_known_sim_goes_to_its_unit_and_the_make_is_read(sandbox, sms):
    sms.modem(0, make="huawei", pin="4711")
    sms.system_up()
    sms.start(bringup_config("sim_pin = 4711\nimsi = 228011234567890,1\nimsi = -,-1\n"))
    sandbox.wait_log("IMSI check done, going to slot 1", priority=syslog.LOG_DEBUG, ident="sentrad")
    sandbox.wait_log("modemtype: huawei", priority=syslog.LOG_DEBUG, ident="sentrad")
    # The worker serves each request without complaining about its own descriptors.
    assert sandbox.count_logs(re.compile("SYSTEM: .*")) == 0


def test_another_sim_is_refused_by_the_catch_all(sandbox, sms):
    modem = sms.modem(0, imsi="262019876543210")
    sms.system_up()
    sms.start(bringup_config("imsi = 228011234567890,1\nimsi = -,-1\n"))
    sandbox.wait_log("IMSI mismatch, not starting ppp", priority=syslog.LOG_WARNING, ident="sentrad")
    assert "at+cgmi" not in modem.commands()


def test_a_wrong_pin_is_entered_once(sandbox, sms):
    modem = sms.modem(0, pin="4711")
    sms.system_up()
    sms.start(bringup_config("sim_pin = 1234\n"))
    sandbox.wait_log("Setting pin failed (wrong PIN?): at+cpin=1234???+CME ERROR: 16??", priority=syslog.LOG_INFO,
                     ident="sentrad")
    time.sleep(1.5)  # nothing may follow: no timer is left for this modem
    assert sandbox.count_logs(re.compile("Setting pin failed.*")) == 1
    assert sandbox.count_logs("Entering SIM PIN...") == 1
    assert [c for c in modem.commands() if c.startswith("at+cpin=")] == ["at+cpin=1234"]
