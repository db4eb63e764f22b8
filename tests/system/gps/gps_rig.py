"""A GPS receiver on a pty for sentrad in the sandbox, and readers of the class FIFOs.

The test writes what the receiver sends into the pty master; `send()` makes one write one
read of the daemon, so the test decides where the reads split the stream.
"""
import fcntl
import os
import signal
import struct
import syslog
import termios
import time
from pathlib import Path

from sandbox import wait_for

DATA = Path(__file__).resolve().parents[2] / "data" / "receivers"
CLASSES = ["gpsd", "gpgga", "gpgsa", "gprmc", "gpgsv", "ubx", "gp_other"]
CLASS_PATTERNS = {"gpgga": b"GGA", "gpgsa": b"GSA", "gprmc": b"RMC", "gpgsv": b"GSV"}


def capture(name: str) -> bytes:
    """A receiver log without its leading '#' comment lines."""
    data = (DATA / name).read_bytes()
    pos = 0
    while data[pos:pos + 1] == b"#":
        pos = data.index(b"\n", pos) + 1
    return data[pos:]


def nmea_class(sentence: bytes) -> str:
    """The class FIFO a whole "$G" sentence goes to."""
    if sentence[:2] == b"$G" and len(sentence) >= 6:
        for name, kind in CLASS_PATTERNS.items():
            if sentence[3:6].upper() == kind:
                return name
    return "gp_other"


def ubx_frame(cls: int, mid: int, payload: bytes) -> bytes:
    body = bytes([cls, mid]) + struct.pack("<H", len(payload)) + payload
    a = b = 0
    for byte in body:
        a = (a + byte) & 0xFF
        b = (b + a) & 0xFF
    return b"\xb5\x62" + body + bytes([a, b])


def state(pid: int) -> str:
    stat = Path(f"/proc/{pid}/stat").read_text()
    return stat[stat.rindex(")") + 2]


def stopped(pid: int) -> bool:
    return state(pid) in "tT"


def parent(pid: int) -> int:
    stat = Path(f"/proc/{pid}/stat").read_text()
    return int(stat[stat.rindex(")") + 2:].split()[1])


class Receiver:
    def __init__(self, sandbox):
        self.sb = sandbox
        self.master, self.path = sandbox.pty()
        self.slave = os.open(self.path, os.O_RDWR | os.O_NOCTTY)   # only to look at its queue

    def close(self):
        os.close(self.slave)

    def waiting(self) -> int:
        return struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0" * 4))[0]

    def settled(self, timeout=5.0):
        wait_for(lambda: self.waiting() == 0, timeout=timeout, what="the daemon to read the pty")

    def write(self, data: bytes):
        view = memoryview(data)
        while view:
            n = os.write(self.master, view)
            view = view[n:]

    def send(self, daemon, data: bytes):
        """One write of the receiver, taken by the daemon in one read (up to 120 bytes).
        The pty hands data to a waiting reader in pieces of its own choosing, and it reaches
        the slave's queue a little after the write returns; so the daemon is stopped while
        the whole write is queued, then let go and waited for until it has read it."""
        assert len(data) <= 120

        def stop():
            # A late SIGCONT from nsenter (resuming after the previous send) can undo a
            # SIGSTOP: send it again until the daemon is seen stopped.
            if stopped(daemon.pid):
                return True
            daemon.signal(signal.SIGSTOP)
            return False

        try:
            wait_for(stop, what="the daemon to stop")
            self.write(data)
            wait_for(lambda: self.waiting() == len(data), what="the write to be queued")
        finally:
            # nsenter, the daemon's parent, stops itself when its child stops: both go on.
            nsenter = parent(daemon.pid)
            os.kill(nsenter, signal.SIGCONT)
            daemon.signal(signal.SIGCONT)
        # Back asleep in its wait means it has passed its own SIGCONT on to the daemon.
        wait_for(lambda: state(nsenter) == "S", what="nsenter to go on")
        self.settled()

    def replay(self, data: bytes):
        """A stream written as fast as the pty takes it, read as the daemon manages."""
        self.write(data)


class Fifos:
    """Non-blocking readers of the class FIFOs, opened from the host side."""

    def __init__(self, sandbox):
        self.fds = {}
        for name in CLASSES:
            path = sandbox.host_path(f"/var/gps/{name}.fifo")
            wait_for(path.exists, what=f"{path.name} to exist")
            self.fds[name] = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.got = {name: b"" for name in CLASSES}

    def close(self):
        for fd in self.fds.values():
            os.close(fd)

    def poll(self):
        for name, fd in self.fds.items():
            while True:
                try:
                    chunk = os.read(fd, 65536)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                self.got[name] += chunk
        return self.got

    def wait(self, expected: dict, timeout=5.0):
        """Waits until every named FIFO delivered at least the expected bytes; returns all."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.poll()
            if all(len(got[n]) >= len(v) for n, v in expected.items()):
                return got
            if time.monotonic() > deadline:
                return got
            time.sleep(0.05)


def gps_config(device: str, extra: str = "") -> str:
    return f"[gps]\ndevice = {device}\nbaudrate = 9600\n{extra}"


def start_sentrad(sandbox, config: str):
    sandbox.write_file("/etc/tessaro.conf", config)
    mark = sandbox.log_mark()
    p = sandbox.spawn([sandbox.program("sentrad"), "-f"], devsim=True)
    sandbox.wait_log("Starting main loop", priority=syslog.LOG_INFO, ident="sentrad", start=mark)
    return p
