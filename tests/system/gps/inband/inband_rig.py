"""sentrad in the sandbox with a receiver on a pty, a TCP server output whose clients see the
stream, and helpers for the daemon's own $GPTXT sentences.
"""
import calendar
import os
import re
import select
import socket
import syslog
import time
from functools import reduce
from pathlib import Path

from sandbox import recv_until

REPO = Path(__file__).resolve().parents[4]
if str(REPO / "sim" / "pic") not in os.sys.path:
    os.sys.path.insert(0, str(REPO / "sim" / "pic"))

import picsim  # noqa: E402,F401  (the PIC behind the switched output)

GPTXT = re.compile(rb"\$GPTXT,([^*\r\n]*)\*([0-9a-f]{2})\r\n")


def checksum(body: bytes) -> str:
    return "%02x" % reduce(lambda a, b: a ^ b, body, 0)


def gptxt(content: bytes) -> bytes:
    """The sentence the daemon builds for `content` (already safe)."""
    return b"$GPTXT," + content + b"*" + checksum(b"GPTXT," + content).encode() + b"\r\n"


def texts(stream: bytes) -> list[bytes]:
    """Contents of the $GPTXT sentences in a stream, checksums verified."""
    out = []
    for m in GPTXT.finditer(stream):
        assert m.group(2).decode() == checksum(b"GPTXT," + m.group(1)), m.group(0)
        out.append(m.group(1))
    return out


def rmc(epoch: int, valid=True, latitude=True, year_override: int | None = None) -> bytes:
    """An RMC sentence for the UTC time `epoch`."""
    t = time.gmtime(epoch)
    yy = t.tm_year % 100 if year_override is None else year_override
    body = "GNRMC,%02d%02d%02d.00,%s,%s,11701.24518,W,0.045,,%02d%02d%02d,,,A" % (
        t.tm_hour, t.tm_min, t.tm_sec, "A" if valid else "V", "4624.27601,N" if latitude else ",",
        t.tm_mday, t.tm_mon, yy)
    return b"$" + body.encode() + b"*" + checksum(body.encode()).encode() + b"\r\n"


class InbandRig:
    def __init__(self, sandbox):
        self.sb = sandbox
        self.master, self.device = sandbox.pty()
        self.process = None
        self.sockets = []

    def close(self):
        for s in self.sockets:
            s.close()

    def free_port(self, kind=socket.SOCK_STREAM) -> int:
        s = self.sb.socket(socket.AF_INET, kind)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        return port

    def start(self, gps: str = "", env=None):
        """Starts sentrad with the receiver on the pty and these extra [gps] lines."""
        config = f"[gps]\nstart = no\ndevice = {self.device}\nbaudrate = 9600\n{gps}"
        self.sb.write_file("/etc/tessaro.conf", config)
        mark = self.sb.log_mark()
        self.process = self.sb.spawn([self.sb.program("sentrad"), "-f"], devsim=True, env=env)
        self.sb.wait_log("Starting main loop", priority=syslog.LOG_INFO, ident="sentrad", start=mark)
        return self.process

    def receive(self, data: bytes):
        """The receiver sends `data`."""
        view = memoryview(data)
        while view:
            view = view[os.write(self.master, view):]

    def from_receiver_line(self, timeout=5.0) -> bytes:
        """What the daemon wrote to the receiver (the pty master reads it)."""
        got = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.master], [], [], 0.05)
            if r:
                got += os.read(self.master, 4096)
            elif got:
                return got
        return got

    def client(self, port: int) -> socket.socket:
        # A fresh socket for each attempt; the deadline is generous for a loaded machine.
        c = self.sb.connect_tcp(port, timeout=10, what="the server to listen")
        self.sockets.append(c)
        return c

    def admin(self, command: str):
        with self.sb.admin_client() as c:
            c.sendall(command.encode())

    @staticmethod
    def read_until(c: socket.socket, done, timeout=10.0) -> bytes:
        return recv_until(c, done, timeout)

    def open_fds(self) -> int:
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))
