"""Debian's gpsd fed by sentrad: with run_gpsd on, sentrad starts gpsd on the "gpsd" class
FIFO, and a client of gpsd's port that asks for the raw stream sees the sentences the receiver
sent."""
import os
import signal
import time

import pytest

from gps_rig import capture, gps_config, nmea_class, start_sentrad

GPSD = "/usr/sbin/gpsd"
COMMAND = "/usr/sbin/gpsd -D 0 -S 2947 -P /var/run/gpsd.run /var/gps/gpsd.fifo"
# gpsd's own socket protocol: this request makes it pass every sentence on as it came in.
WATCH_RAW = b'?WATCH={"enable":true,"raw":1}\n'


@pytest.fixture(autouse=True)
def gpsd_installed():
    # scripts/setup installs it: a missing one is a broken set-up, not a reason to skip
    if not os.access(GPSD, os.X_OK):
        pytest.fail(f"{GPSD} not installed (scripts/setup installs it)")


class RawWatcher:
    """A client of gpsd's port inside the sandbox that asked for the raw stream; `lines()`
    holds everything received so far (gpsd's JSON reports and the sentences), line by line."""

    def __init__(self, sandbox, port=2947):
        self.sock = sandbox.connect_tcp(port, what=f"gpsd's port {port}")
        self.sock.sendall(WATCH_RAW)
        self.sock.setblocking(False)
        self.got = b""

    def lines(self) -> list[str]:
        while True:
            try:
                chunk = self.sock.recv(65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            self.got += chunk
        return [l.rstrip("\r") for l in self.got.decode("latin-1").splitlines()]


def gpsd_processes(sandbox):
    return [p for p in sandbox.processes() if p.argv[:1] == [GPSD]]


def gpsd_pid(sandbox, timeout=5.0) -> int:
    """The PID gpsd left in its PID file (written in two steps: wait for a whole number)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if sandbox.exists("/var/run/gpsd.run"):
            text = sandbox.read_file("/var/run/gpsd.run").strip()
            if text.isdigit():
                return int(text)
        time.sleep(0.05)
    pytest.fail("gpsd left no PID in /var/run/gpsd.run")


def test_a_raw_gpsd_client_sees_the_receiver_sentences(sandbox, receiver):
    p = start_sentrad(sandbox, gps_config(receiver.path, "run_gpsd = yes\n"))
    running = []
    deadline = time.monotonic() + 5
    while not running and time.monotonic() < deadline:
        running = [g for g in gpsd_processes(sandbox) if " ".join(g.argv) == COMMAND]
        time.sleep(0.05)
    assert running, "gpsd not started with the expected command line"
    # gpsd forks into the background and leaves its PID where a re-read finds it.
    pid = gpsd_pid(sandbox)
    assert pid in [g.pid for g in gpsd_processes(sandbox)]

    # gpsd opens its device once a client watches; until then the FIFO has no reader and
    # what sentrad writes there is lost. A first sentence is repeated until it comes through.
    client = RawWatcher(sandbox)
    probe = b"$GPRMC,000000.00,V,,,,,,,010124,,,N*7B\r\n"
    deadline = time.monotonic() + 10
    while not any(l.startswith("$GPRMC,000000.00") for l in client.lines()):
        assert time.monotonic() < deadline, "gpsd never passed a sentence on"
        receiver.write(probe)
        time.sleep(0.2)

    lines = capture("nl2008u.log").splitlines(keepends=True)
    for_gpsd = [l for l in lines if nmea_class(l) != "gp_other"]
    assert len(for_gpsd) > 50
    sent = b"".join(lines[:60])
    receiver.replay(sent)
    wanted = [l.rstrip(b"\r\n").decode() for l in lines[:60] if nmea_class(l) != "gp_other"]
    others = [l.rstrip(b"\r\n").decode() for l in lines[:60] if nmea_class(l) == "gp_other"
              and l.startswith(b"$")]

    deadline = time.monotonic() + 8
    seen = []
    while time.monotonic() < deadline:
        seen = client.lines()
        if all(w in seen for w in wanted):
            break
        time.sleep(0.1)
    missing = [w for w in wanted if w not in seen]
    assert len(wanted) > 30
    assert not missing, f"the gpsd client did not see {missing[:3]}...; it printed {seen[:8]}"
    # Only the classes that go to gpsd reach it.
    assert not [o for o in others if o in seen]
    assert p.alive()


def test_configuration_reread_replaces_gpsd(sandbox, receiver):
    p = start_sentrad(sandbox, gps_config(receiver.path, "run_gpsd = yes\ngpsd_port = 2950\n"))
    old = gpsd_pid(sandbox)
    sandbox.write_file("/etc/tessaro.conf",
                       gps_config(receiver.path, "run_gpsd = yes\ngpsd_port = 2951\ngpsd_debug = 1\n"))
    p.signal(signal.SIGUSR1)
    want = "/usr/sbin/gpsd -D 1 -S 2951 -P /var/run/gpsd.run /var/gps/gpsd.fifo"
    deadline = time.monotonic() + 5
    new = []
    while time.monotonic() < deadline:
        new = [g for g in gpsd_processes(sandbox) if " ".join(g.argv) == want]
        if new and old not in [g.pid for g in gpsd_processes(sandbox)]:
            break
        time.sleep(0.05)
    assert new, "no gpsd with the new settings"
    assert old not in [g.pid for g in gpsd_processes(sandbox)], "the old gpsd still runs"
