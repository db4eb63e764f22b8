"""The modem bring-up of sentrad from the SIM to pppd, against the modem simulator through the
real SMS/AT worker: roaming and radio access per make, the registration checks, the dial, the
power cycles after pppd ends, the restart of the modems by a full re-read, and the roaming
commands of the admin socket. pppd, sleep and /usr/bin/gpio are stand-ins that record their
calls (DialTools), so a power cycle takes no time and its commands can be read back."""
import re
import signal
import syslog
import time

from sms_rig import TOOLS_PATH, DialTools, config

SENTRAD = "sentrad"
DIAL0 = "pppd call tessaro.ppp0 unit 0"
# One power cycle of modem1 (power GPIO 5, on value 1, timeout 2) with its pause.
CYCLE = ["gpio 5 0", "sleep 2", "gpio 5 1"]


def dial_config(modem: str = "", sms: dict | None = None) -> str:
    return config(sms or {}, "[ppp]\nmodem = modem1\nstart = yes\nrestart = yes\ntimeout = 2\n"
                  "[modem]\nname = modem1\nctrl = /dev/tsctrl\nslot = 0\ngpio = 5\ncmd_on = 1\ndisable = 6\n"
                  + modem)


def marker(text: str) -> dict:
    """An [sms] setting that every read of the file logs: seeing it proves the read."""
    return {"send_answer_to": text}


def after(calls: list[str], call: str) -> list[str]:
    return calls[len(calls) - calls[::-1].index(call):]


def admin_line(sms, line: str, reply_size: int | None = None) -> bytes:
    c = sms.admin()
    c.sendall(line.encode() + b"\n")
    if reply_size is None:
        sms.wait_read(c)
        return b""
    return sms.read_reply(c, reply_size)


def test_failed_dials_pause_longer_and_a_full_reload_restarts_the_modem(sandbox, sms):
    modem = sms.modem(0)
    sms.system_up()
    tools = DialTools(sandbox, pppd_exits=[8, 8])
    sms.start(dial_config(sms=marker("first")), env=TOOLS_PATH)
    calls = tools.wait(lambda c: c.count(DIAL0) == 3 and tools.pppd_pids(), "the third dial to stay up")
    # The power-on at start-up, then each failed connect script power-cycles with a longer pause.
    assert calls == ["gpio 6 1", DIAL0, *CYCLE, "sleep 2", DIAL0, *CYCLE, "sleep 5", DIAL0]
    assert sandbox.count_logs("Checking registration status (1/10): Registered, home network",
                              priority=syslog.LOG_INFO, ident=SENTRAD) == 3
    sandbox.wait_log(f"Calling {DIAL0}", priority=syslog.LOG_DEBUG, ident=SENTRAD)
    at = modem.commands()
    assert at.count("at+cops=0,0") == 3 and at.count("at!selrat=00") == 3 and at.count("at+creg?") == 3
    assert at.count("at+cgmi") == 1
    assert not sandbox.exists("/var/lock/sms0"), "the bring-up gives the modem back to the SMS worker"

    # A plain reload keeps the connection up.
    pppd = tools.pppd_pids()
    mark = sandbox.log_mark()
    admin_line(sms, "reload")
    sandbox.wait_log("Not a phone number (f): first", start=mark, ident=SENTRAD)
    time.sleep(0.6)  # a restart would have power-cycled by now (next tick, stand-ins that return at once)
    assert tools.pppd_pids() == pppd and tools.calls() == calls

    # "reload all" stops pppd; its exit power-cycles the modem (the back-off starts over).
    admin_line(sms, "reload all")
    calls = tools.wait(lambda c: c.count(DIAL0) == 4, "the dial after the restart")
    assert after(calls[:-1], DIAL0) == ["pppd-TERM", *CYCLE, "sleep 2"]
    assert calls[-1] == DIAL0


def test_huawei_gets_its_band_with_roaming_and_a_known_sim_dials_its_unit(sandbox, sms):
    modem = sms.modem(0, make="huawei")
    sms.system_up()
    tools = DialTools(sandbox)
    sms.start(dial_config("band = 11\nimsi = 228011234567890,1\nimsi = -,-1\n"), env=TOOLS_PATH)
    tools.wait_count("pppd call tessaro.ppp0 unit 1", 1)
    assert b'at^syscfgex="0302",40000000,1,4,40000000,,\r' in bytes(modem.received)
    assert not [c for c in modem.commands() if c.startswith(("at+cops", "at!selrat"))]
    assert modem.syscfgex == '"0302",40000000,1,4,40000000,,'


def test_a_searching_modem_is_checked_again_until_it_is_registered(sandbox, sms):
    modem = sms.modem(0)
    modem.creg = 2
    sms.system_up()
    tools = DialTools(sandbox)
    sms.start(dial_config(), env=TOOLS_PATH)
    sandbox.wait_log("Checking registration status (1/10): Not registered, searching",
                     priority=syslog.LOG_INFO, ident=SENTRAD, timeout=8)
    assert DIAL0 not in tools.calls()
    modem.creg = 5
    sandbox.wait_log(re.compile(r"Checking registration status \([23]/10\): Registered, roaming"),
                     priority=syslog.LOG_INFO, ident=SENTRAD, timeout=5)
    tools.wait_count(DIAL0, 1)


def test_a_wrong_pin_is_entered_again_only_after_a_full_reload(sandbox, sms):
    modem = sms.modem(0, pin="4711")
    sms.system_up()
    tools = DialTools(sandbox)
    sms.start(dial_config("sim_pin = 1234\n", sms=marker("first")), env=TOOLS_PATH)
    refused = re.compile(r"Setting pin failed \(wrong PIN\?\): .*")
    sandbox.wait_log(refused, priority=syslog.LOG_INFO, ident=SENTRAD, timeout=8)

    def pin_entries():
        return [c for c in modem.commands() if c.startswith("at+cpin=")]
    assert pin_entries() == ["at+cpin=1234"]
    mark = sandbox.log_mark()
    admin_line(sms, "reload")
    sandbox.wait_log("Not a phone number (f): first", start=mark, ident=SENTRAD)
    time.sleep(0.6)  # a restart would have power-cycled by now
    assert pin_entries() == ["at+cpin=1234"] and tools.calls() == ["gpio 6 1"]

    admin_line(sms, "reload all")
    sandbox.wait_log(refused, start=mark, ident=SENTRAD, timeout=8)
    time.sleep(0.6)  # nothing may follow the second refusal
    assert pin_entries() == ["at+cpin=1234"] * 2
    assert tools.calls() == ["gpio 6 1", *CYCLE, "sleep 2"]
    assert sandbox.count_logs("Entering SIM PIN...", ident=SENTRAD) == 2


def test_roaming_commands_set_the_flag_the_next_bring_up_applies(sandbox, sms):
    modem = sms.modem(0)
    sms.system_up()
    tools = DialTools(sandbox)
    sms.start(dial_config() + "name = modem2\nslot = 1\n", env=TOOLS_PATH)
    tools.wait(lambda c: DIAL0 in c and tools.pppd_pids(), "the dial")
    assert admin_line(sms, "roamingstatus 2", 8) == b"enabled\n"
    assert admin_line(sms, "roamingoff 1", 16) == b"disable roaming\n"
    assert admin_line(sms, "roamingstatus", 17) == b"disabled,enabled\n"
    assert "at+cops=0,0" in modem.commands()
    # pppd ends: the next bring-up selects the home network (first five digits of the IMSI).
    sandbox.kill(tools.pppd_pids()[0], signal.SIGTERM)
    tools.wait_count(DIAL0, 2)
    at = modem.commands()
    assert at[at.index("at+cops=0,0"):].count("at+cimi") == 2  # the SIM's table, the home network
    assert at[-3:] == ["at+cops=1,2,22801", "at!selrat=00", "at+creg?"]
    assert admin_line(sms, "roamingon", 15) == b"enable roaming\n"
    assert admin_line(sms, "roamingstatus 1", 8) == b"enabled\n"


def test_roaming_commands_take_the_modems_the_other_way_round_when_modem1_is_in_slot_1(sandbox, sms):
    sms.start("[modem]\nname = modem1\nslot = 1\nname = modem2\nslot = 0\n")
    assert admin_line(sms, "roamingoff 1", 16) == b"disable roaming\n"
    assert admin_line(sms, "roamingstatus", 17) == b"disabled,enabled\n"   # modem2 first
    assert admin_line(sms, "roamingstatus 2", 8) == b"enabled\n"           # modem1
    assert admin_line(sms, "roamingstatus 1", 9) == b"disabled\n"
    assert admin_line(sms, "roamingstatus 7", 2) == b",\n"
