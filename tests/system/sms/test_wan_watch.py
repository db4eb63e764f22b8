"""The WAN carrier watch of sentrad against the kernel of the sandbox's network namespace: a real
interface wwan0 (one end of a veth pair; with its peer down it is up without carrier), the
modem simulator answering the context query through the real SMS/AT worker, and a stand-in
WAN script that records its calls. The daemon's clock runs twenty times faster (the first link
request after 5 s and then every 10 s, in loop ticks), so each scenario takes seconds.

The modem's bring-up is mostly stopped early on purpose (the SIM refuses the configured PIN, which
is never entered twice, or a power cycle of the watch cuts the PIN entry short and takes longer than
the test), so every power cycle seen there is the watch's. The last scenario lets the bring-up dial
(the modem's chat script, a stand-in of DialTools) and follows the watch through a power cycle."""
import re
import syslog
import time

from sandbox import wait_for
from sms_rig import TOOLS_PATH, DialTools, config

WAN_CALLS = "/tmp/wan-calls"
POWER_OFF = "/usr/bin/gpio 5 0;"  # the power cycle switches GPIO 5 off first (cmd_on 1)


def wan_config(marker: str = "first", ppp_start: str = "no", sms: dict | None = None) -> str:
    return config({"send_answer_to": marker, **(sms or {})},
                  f"[ppp]\nmodem = modem1\nstart = {ppp_start}\nrestart = yes\ntimeout = 2\n"
                  "[modem]\nname = modem1\nctrl = /dev/tsctrl\nslot = 0\ngpio = 5\ndisable = 6\ncmd_on = 1\n"
                  "sim_pin = 1234\n"
                  "[wan]\nmodem = modem1\nstart = yes\n")


class Wan:
    def __init__(self, sandbox, sms, scact, interface=None, pin="4711"):
        self.sb, self.sms = sandbox, sms
        sandbox.write_file("/etc/init.d/S45wan.sh", f'#!/bin/sh\necho "$@" >> {WAN_CALLS}\n', mode=0o755)
        if interface is not None:
            self.ip("link", "add", "wwan0", "type", "veth", "peer", "name", "wpeer0")
            self.ip("link", "set", "wwan0", "up")
            self.carrier(interface)
        self.modem = sms.modem(0, pin=pin)
        self.modem.scact = scact
        sandbox.devsim.set_tick_divisor(20)

    def ip(self, *args):
        r = self.sb.run(["ip", *args])
        assert r.returncode == 0, r.stderr

    def carrier(self, on: bool):
        self.ip("link", "set", "wpeer0", "up" if on else "down")

    def start(self, text: str):
        self.daemon = self.sms.start(text)
        # The bring-up ends at the PIN, refused or cut short by the watch's first power cycle
        # (which drops what the bring-up waited for); from here on only the watch acts.
        self.sb.wait_log("Entering SIM PIN...", ident="sentrad")
        return self.daemon

    def calls(self) -> list[str]:
        try:
            return self.sb.read_file(WAN_CALLS).decode().split("\n")[:-1]
        except FileNotFoundError:
            return []

    def queries(self) -> int:
        return self.modem.commands().count("at!scact?")

    def wait_queries(self, more: int) -> int:
        """Waits until the modem was asked `more` further times; the power cycle that an
        answer may schedule runs at the next tick, long before the second query after it."""
        target = self.queries() + more
        wait_for(lambda: self.queries() >= target, timeout=10, what=f"{target} context queries")
        return target

    def marker(self) -> bool:
        return self.sb.exists("/var/lock/ppp0")

    def power_cycled(self) -> bool:
        """The power-cycle step ran: it holds the SMS lock of the modem for the daemon and runs
        the command that switches the modem off."""
        try:
            holder = self.sb.read_file("/var/lock/sms0").decode()
        except FileNotFoundError:
            return False
        if not holder:
            return False  # created, its holder not written yet
        assert holder == str(self.daemon.pid_inside)
        return any(POWER_OFF in " ".join(p.argv) for p in self.sb.processes())


def test_carrier_and_context_kept_then_carrier_lost(sandbox, sms):
    wan = Wan(sandbox, sms, scact=None, interface=True)
    daemon = wan.start(wan_config())
    wait_for(lambda: wan.calls() == ["start"], what="the WAN script started")

    # The context query answered with ERROR only: never a power cycle.
    wan.wait_queries(2)
    assert wan.marker()
    assert not wan.power_cycled()

    # Context 1 active: nothing to do either.
    wan.modem.scact = "1,1"
    wan.wait_queries(2)
    assert wan.marker()
    assert not wan.power_cycled()
    assert sandbox.count_logs(re.compile("wwan0: carrier lost")) == 0

    # The peer goes down: wwan0 stays up, without carrier.
    wan.carrier(False)
    sandbox.wait_log("wwan0: carrier lost", priority=syslog.LOG_INFO, ident="sentrad")
    wait_for(lambda: not wan.marker(), what="/var/lock/ppp0 removed")
    wait_for(wan.power_cycled, what="the power cycle")
    sandbox.wait_log("gpio_wan_cleanup: clean up from previous run", priority=syslog.LOG_DEBUG, ident="sentrad")

    # Termination in WAN mode stops the WAN script.
    daemon.signal(15)
    assert daemon.wait() == 1
    wait_for(lambda: wan.calls() == ["start", "stop"], what="the WAN script stopped")
    assert not wan.marker()


def test_inactive_context_power_cycles_and_reload_all_restarts_the_watch(sandbox, sms):
    wan = Wan(sandbox, sms, scact="1,0")  # no wwan0 at all
    wan.start(wan_config())
    # The interface is missing: the answers are ignored, the marker is made all the same.
    wait_for(wan.marker, what="/var/lock/ppp0")
    wait_for(wan.power_cycled, what="the power cycle")
    assert sandbox.count_logs(re.compile("wwan0: carrier lost")) == 0
    sandbox.wait_log("gpio_wan_cleanup: clean up from previous run", priority=syslog.LOG_DEBUG, ident="sentrad")
    asked = wan.queries()

    admin = sms.admin()
    # A re-read without restart leaves the watch off ...
    sandbox.write_file("/etc/tessaro.conf", wan_config("second"))
    mark = sandbox.log_mark()
    admin.sendall(b"reload\n")
    sandbox.wait_log("Not a phone number (s): second", start=mark)
    # ... a re-read with restart starts it again, WAN script included.
    wan.modem.scact = "1,1"
    sandbox.write_file("/etc/tessaro.conf", wan_config("third"))
    mark = sandbox.log_mark()
    admin.sendall(b"reload all\n")
    sandbox.wait_log("Not a phone number (t): third", start=mark)
    wait_for(lambda: wan.calls() == ["start", "start"], what="the WAN script started again")
    wan.wait_queries(1)
    assert wan.queries() > asked


def test_ppp_mode_has_no_carrier_watch(sandbox, sms):
    wan = Wan(sandbox, sms, scact="1,0", interface=False)
    daemon = sms.start(wan_config(ppp_start="yes"))
    sandbox.wait_log("WAN CARRIER check disabled", priority=syslog.LOG_INFO, ident="sentrad")
    time.sleep(1.0)  # a running watch would have asked twice by now
    assert wan.queries() == 0
    assert sandbox.count_logs(re.compile("wwan0: carrier lost")) == 0
    daemon.signal(15)
    assert daemon.wait() == 1
    assert wan.calls() == []


CHAT = "chat -f /etc/ppp/peers/modem1_chat"
AUTH = "+41791112233"


def test_wan_mode_dials_chat_and_watches_again_after_each_power_cycle(sandbox, sms):
    # A SIM without PIN: the bring-up goes all the way to the dial.
    wan = Wan(sandbox, sms, scact="1,1", interface=True, pin=None)
    tools = DialTools(sandbox)
    sms.script("relay")
    daemon = sms.start(wan_config(sms={"start": "yes", "interval": "1", "relay%": "/tmp/bin/relay %1"}),
                       env=TOOLS_PATH)
    # No PPP link in WAN mode: the modem's chat script, and once it ends the carrier watch
    # (started first by the configuration read, then again by the end of chat).
    tools.wait_count(CHAT, 1)
    wait_for(lambda: wan.calls() == ["start", "start"], what="the watch started by the end of chat")
    wait_for(lambda: not sandbox.exists("/var/lock/modem"), what="the master lock of the dial removed")
    assert tools.calls() == ["gpio 6 1", CHAT]
    sandbox.wait_log("Calling chat  -f /etc/ppp/peers/modem1_chat </dev/tsctrl0 >/dev/tsctrl0",
                     priority=syslog.LOG_DEBUG, ident="sentrad")

    # The carrier goes: power cycle, bring-up, chat again, and the watch is back.
    wan.carrier(False)
    sandbox.wait_log("wwan0: carrier lost", priority=syslog.LOG_INFO, ident="sentrad")
    wan.carrier(True)
    calls = tools.wait_count(CHAT, 2)
    assert calls == ["gpio 6 1", CHAT, "gpio 5 0", "sleep 2", "gpio 5 1", "sleep 2", CHAT]
    wait_for(lambda: wan.calls() == ["start"] * 3, what="the watch started again")
    wait_for(lambda: not sandbox.exists("/var/lock/modem"), what="the master lock removed again")
    wan.wait_queries(1)

    # The power cycle's SMS lock went with the bring-up: text messages are read again.
    assert not sandbox.exists("/var/lock/sms0")
    wan.modem.store(AUTH, "relay 1")
    sms.system_up()  # the SMS worker polls once the system is up
    assert sms.wait_calls(1, timeout=8)[0][:2] == ["relay", "1"]
    assert not [c for c in tools.calls() if c.startswith("pppd")]
    assert daemon.alive()

