"""sentrad and its configuration file: missing, foreign sections, hostile contents, and a
daemon without any hardware."""
import errno
import os
import random
import signal
import syslog

import pytest

from sandbox import wait_for, wakeups
from sentrad_rig import REPARSE, marker_config, marker_line

# GPIO lines opened at start-up by default: power and status outputs, reset and mode buttons,
# ignition.
DEFAULT_PORTS = [58, 87, 39, 41, 46]


def port_failure(gpio):
    return f"Failed to open port {gpio}: {os.strerror(errno.ENOENT)}"


def test_missing_file_is_logged_and_defaults_apply(sandbox, sentrad):
    p = sentrad.start("-c", "/etc/missing.conf")
    missing = f"Could not open config file /etc/missing.conf: {os.strerror(errno.ENOENT)}"
    line = sandbox.wait_log(missing, priority=syslog.LOG_ERR)
    assert line.newline
    logs = sandbox.logs()
    for gpio in DEFAULT_PORTS:                        # the default lines were tried
        assert logs.index(sandbox.wait_log(port_failure(gpio))) > logs.index(line)
    # Re-reads meet the missing file again and go on the same way.
    mark = sandbox.log_mark()
    p.signal(signal.SIGUSR1)
    sandbox.wait_log(REPARSE, start=mark)
    sandbox.wait_log(missing, start=mark)
    # The file appears: the next re-read takes it.
    sandbox.write_file("/etc/missing.conf", marker_config("appeared"))
    mark = sandbox.log_mark()
    p.signal(signal.SIGUSR1)
    sandbox.wait_log(marker_line("appeared"), start=mark)
    assert sandbox.count_logs(missing, start=mark) == 0
    assert p.alive()


def test_sections_of_other_programs_are_ignored(sandbox, sentrad):
    config = ("[canbus]\nsource = /dev/ttymxc1\n"
              "[bogus]\nstart = yes\n"
              "[gpio]\ngpio_ign = 200\n"
              "[quarn]\nserver = 10.0.0.1\n") + marker_config("known")
    p = sentrad.start(config=config)
    sandbox.wait_log(marker_line("known"))
    sandbox.wait_log(port_failure(200))              # [gpio] after a foreign section was read
    texts = [l.text for l in sandbox.logs()]
    assert not [t for t in texts if t.startswith(("Unknown section", "Error parsing section"))]
    assert port_failure(46) not in texts
    assert p.alive()


def _random_bytes():
    rng = random.Random(5)
    return bytes(rng.randrange(256) for _ in range(64 * 1024))


@pytest.mark.parametrize("content", [
    _random_bytes(),
    b"[gps]\ndevice = " + b"x" * (1024 * 1024) + b"\n",
    b"[gpio]\ninput1\ninput1 =\nbutton =\nhysteresis =\n[sms]\nphone_number =\n=\n"
    b"[gps]\nudp_target =\ntcp_target = 1\nfile_target = ,,,\n[modem]\nname =\nimsi = ,\n",
], ids=["random-bytes", "1MB-line", "keys-without-values"])
def test_hostile_files_neither_stop_nor_crash_it(sandbox, sentrad, content):
    sandbox.write_file("/etc/tessaro.conf", content)
    p = sentrad.start()
    mark = sandbox.log_mark()
    p.signal(signal.SIGUSR1)                          # and a re-read of the same file
    sandbox.wait_log(REPARSE, start=mark)
    sandbox.write_file("/etc/tessaro.conf", marker_config("survived"))
    p.signal(signal.SIGUSR1)
    sandbox.wait_log(marker_line("survived"), start=mark)
    assert p.alive()
    assert not any(l.text.startswith("SYSTEM: Fatal signal") for l in sandbox.logs())


def test_no_hardware_runs_and_reports_each_device_once(sandbox, sentrad):
    """No GPS receiver, no GPIO line, no PIC, no modem: it comes up and stays up."""
    sandbox.devsim.set_tick_divisor(10)
    p = sentrad.start(config="")
    # The loop runs through several ticks of its polls, which must not retry (and report)
    # the missing devices again; the idle daemon wakes once per tick.
    woken = wakeups(p.pid)
    wait_for(lambda: wakeups(p.pid) >= woken + 8, what="eight ticks of the loop")
    assert p.alive()
    texts = [l.text for l in sandbox.logs() if l.priority <= syslog.LOG_WARNING]
    for gpio in DEFAULT_PORTS:
        assert texts.count(port_failure(gpio)) == 1
    assert texts.count("Opening GPS receiver failed") == 1
    repeated = {t for t in texts if texts.count(t) > 1}
    assert not repeated
    assert not [q for q in sandbox.processes() if q.state == "Z"]
