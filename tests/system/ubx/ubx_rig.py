"""sentrad in the sandbox reading a simulated u-blox receiver (sim/ublox) on a pty, with an
admin client and, when asked, a client of a TCP server output that sees what the daemon
forwards from the receiver."""
import os
import socket
import syslog
from pathlib import Path

from sandbox import recv_until, wait_for

REPO = Path(__file__).resolve().parents[3]
if str(REPO / "sim" / "ublox") not in os.sys.path:
    os.sys.path.insert(0, str(REPO / "sim" / "ublox"))

import ubloxsim  # noqa: E402
from ubloxsim import ACK, NAK, SILENT, frame  # noqa: E402,F401



def free_port(sandbox) -> int:
    s = sandbox.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def nmea(body: str) -> bytes:
    check = 0
    for c in body.encode():
        check ^= c
    return b"$%s*%02X\r\n" % (body.encode(), check)


class UbxRig:
    def __init__(self, sandbox):
        self.sb = sandbox
        master, self.device = sandbox.pty()
        self.sim = ubloxsim.UbloxSim(master).start()
        self.process = None
        self.port = None
        self.clients = []

    def close(self):
        self.sim.stop()
        for c in self.clients:
            c.close()
        assert not self.sim.line.errors, self.sim.line.errors

    def start(self, extra: str = "", tcp_server: bool = False):
        config = f"[gps]\nstart = no\ndevice = {self.device}\nbaudrate = 9600\n{extra}"
        if tcp_server:
            self.port = free_port(self.sb)
            config += f"tcp_server = 1,127.0.0.1:{self.port}\n"
        self.sb.write_file("/etc/tessaro.conf", config)
        mark = self.sb.log_mark()
        self.process = self.sb.spawn([self.sb.program("sentrad"), "-f"], devsim=True)
        self.sb.wait_log("Starting main loop", priority=syslog.LOG_INFO, ident="sentrad", start=mark)
        wait_for(self.sim.matched, what="the daemon to set the line to 9600")
        return self.process

    def output_client(self) -> socket.socket:
        c = self.sb.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.connect(("127.0.0.1", self.port))
        c.settimeout(5.0)
        self.clients.append(c)
        return c

    def admin(self) -> socket.socket:
        c = self.sb.admin_client()
        self.clients.append(c)
        return c

    def command(self, line: str, done, timeout=5.0, conn=None) -> bytes:
        """One command on a connection of its own (or `conn`); the reply up to done()."""
        c = conn or self.admin()
        c.sendall(line.encode())
        return recv_until(c, done, timeout)

    @staticmethod
    def read_until(c: socket.socket, done, timeout=5.0) -> bytes:
        return recv_until(c, done, timeout)
