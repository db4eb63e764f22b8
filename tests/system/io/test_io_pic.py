"""The PIC on its serial line (simulated on a pty): watchdog arming, feeding and switch-off,
the switched output, and the admin block of the link."""
import signal
import syslog

from io_rig import NO_WATCHDOG
from sandbox import wait_for

WATCHDOG = "[watchdog]\nstart = yes\ninterval = 1\n"
OUT_INPUT = 60
OUT_ACTIONS = ("[gpio]\n"
               "input1 = (0,OUT_ON)(0,OUT_OFF)\n"
               f"gpio_in1 = {OUT_INPUT}\n")


def test_watchdog_armed_at_start_fed_every_15_s_and_switched_off_at_the_end(io, sandbox):
    pic = io.start_pic()
    io.dev.set_tick_divisor(10)                # 60 ticks of 250 ms: 1.5 s
    p = io.start(WATCHDOG)
    assert pic.wait_for(lambda ev: [e[1] for e in ev][:2] == ["wdog", "feed"])
    assert pic.kinds()[0] == ("wdog", 60)
    assert pic.wait_for(lambda ev: sum(e[1] == "feed" for e in ev) >= 3, timeout=20)
    p.signal(signal.SIGTERM)
    assert p.wait(10) == 1
    assert pic.wait_for(lambda ev: ev[-1][1:] == ("wdog", 0))
    assert pic.kinds().count(("wdog", 0)) == 1
    assert pic.bad_bytes == 0
    assert pic.count("expired") == 0


def test_interval_zero_arms_but_never_feeds(io, sandbox):
    pic = io.start_pic()
    io.dev.set_tick_divisor(10)
    io.dev.add_gpio(58)
    io.start("[watchdog]\nstart = yes\ninterval = 0\n[gpio]\ngpio_power = 58\n")
    assert pic.wait_for(lambda ev: ev and ev[0][1] == "wdog")
    wait_for(lambda: len(io.dev.writes(58)) >= 35, timeout=30, what="70 ticks: past the first feed time and one period")
    assert pic.kinds() == [("wdog", 60)]


def test_watchdog_off_opens_no_pic_line(io, sandbox):
    pic = io.start_pic()
    io.start(NO_WATCHDOG + "[gpio]\n")
    io.command("pic")                           # the loop has run for a while
    assert pic.events() == []


def test_missing_pic_line_is_logged_and_the_daemon_runs_on(io, sandbox):
    io.start(WATCHDOG)
    sandbox.wait_log("Failed to open PIC link /dev/ttymxc4: No such file or directory", priority=syslog.LOG_ERR)
    assert io.command("pic") == "PIC access is allowed"


def test_out_on_and_off_actions_switch_the_pic_output(io, sandbox):
    pic = io.start_pic()
    io.dev.set_input(OUT_INPUT, 1)
    io.start(WATCHDOG + OUT_ACTIONS)
    io.dev.set_input(OUT_INPUT, 0)
    assert pic.wait_for(lambda ev: ("output", 1) in [e[1:] for e in ev])
    io.dev.set_input(OUT_INPUT, 1)
    assert pic.wait_for(lambda ev: ("output", 0) in [e[1:] for e in ev])
    assert [k for k in pic.kinds() if k[0] == "output"] == [("output", 1), ("output", 0)]


def test_admin_out_on_and_out_off(io, sandbox):
    pic = io.start_pic()
    io.start(WATCHDOG)
    assert io.silent("out_on") == b""
    assert pic.wait_for(lambda ev: ("output", 1) in [e[1:] for e in ev])
    assert io.silent("out_off") == b""
    assert pic.wait_for(lambda ev: ("output", 0) in [e[1:] for e in ev])


def test_blocked_pic_gets_no_output_change_and_no_feed(io, sandbox):
    pic = io.start_pic()
    io.dev.set_tick_divisor(10)
    io.dev.set_input(OUT_INPUT, 1)
    io.start(WATCHDOG + OUT_ACTIONS)
    assert pic.wait_for(lambda ev: ev and ev[-1][1] == "feed")
    assert io.command("pic") == "PIC access is allowed"
    assert io.silent("pic off") == b""
    assert io.command("pic") == "PIC access is blocked"
    before = len(pic.events())
    io.silent("out_on")
    io.dev.set_input(OUT_INPUT, 0)              # the OUT_ON action
    io.dev.settle(OUT_INPUT)
    assert sandbox.count_logs("Child already running") == 0
    # Two feed periods pass (60 ticks each: the power output is not configured, so count
    # the input's polls, one per tick).
    reads = io.dev.reads(OUT_INPUT)
    wait_for(lambda: io.dev.reads(OUT_INPUT) >= reads + 130, timeout=30, what="130 ticks")
    assert pic.events()[before:] == []
    io.silent("pic maybe")                      # any other argument changes nothing
    assert io.command("pic") == "PIC access is blocked"
    io.silent("pic on")
    assert io.command("pic") == "PIC access is allowed"
    assert pic.wait_for(lambda ev: len(ev) > before and ev[-1][1] == "feed", timeout=20)


def test_output_lines_from_a_gps_client_switch_the_pic_output_unless_blocked(io, sandbox):
    pic = io.start_pic()
    _, receiver = sandbox.pty()
    listener = sandbox.socket()
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    listener.close()
    io.start(WATCHDOG + f"[gps]\nstart = no\ndevice = {receiver}\ntcp_server = 0,127.0.0.1:{port}\n")
    client = sandbox.socket()
    wait_for(lambda: client.connect_ex(("127.0.0.1", port)) == 0, what="the GPS server")
    client.sendall(b"OUTPUT 0:1")
    assert pic.wait_for(lambda ev: ("output", 1) in [e[1:] for e in ev])
    io.silent("pic off")
    assert io.command("pic") == "PIC access is blocked"
    before = len(pic.events())
    client.sendall(b"OUTPUT 0:0")
    io.command("pic")                            # the line has been read by now
    assert [e for e in pic.events()[before:] if e[1] == "output"] == []
    io.silent("pic on")
    client.sendall(b"OUTPUT 0:0")
    assert pic.wait_for(lambda ev: ("output", 0) in [e[1:] for e in ev])
