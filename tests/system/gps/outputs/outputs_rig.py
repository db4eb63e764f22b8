"""sentrad in the sandbox with a receiver on a pty that sends numbered sentences, and the peers
of its GPS outputs: sockets made inside the sandbox's network namespace.

Every sentence the feeder writes is "$GPRMC,<n>,A*00\r\n" with n counting up from 0, so a peer
can tell from the numbers whether it got the stream whole and in order (send_one can pad it and
use another sentence type).
"""
import os
import re
import socket
import syslog
import threading
import time
from pathlib import Path

from sandbox import recv_until

SENTENCE = re.compile(rb"\$GP[A-Z]{3},(\d+),Ax*\*00\r\n")


def sentence(n: int, pad: int = 0, kind: bytes = b"RMC") -> bytes:
    return b"$GP%s,%d,A%s*00\r\n" % (kind, n, b"x" * pad)


def numbers(data: bytes) -> list[int]:
    return [int(m.group(1)) for m in SENTENCE.finditer(data)]


class OutputsRig:
    def __init__(self, sandbox):
        self.sb = sandbox
        self.binary = sandbox.program("sentrad")
        self.master, self.device = sandbox.pty()
        self.sent = 0
        self._stop = threading.Event()
        self._feeder = None
        self.process = None

    def start(self, outputs: str, system_up=True):
        """Starts sentrad with the receiver on the pty and these [gps] output lines."""
        if system_up:
            self.sb.write_file("/var/run/tessaro.run", "")
        config = f"[gps]\nstart = no\ndevice = {self.device}\nbaudrate = 9600\n{outputs}"
        self.sb.write_file("/etc/tessaro.conf", config)
        mark = self.sb.log_mark()
        self.process = self.sb.spawn([self.binary, "-f"], devsim=True)
        self.sb.wait_log("Starting main loop", priority=syslog.LOG_INFO, ident="sentrad", start=mark)
        return self.process

    def feed(self, interval=0.1):
        """Sends one numbered sentence every `interval` seconds from a thread until close()."""
        def run():
            while not self._stop.wait(interval):
                self.send_one()
        self._feeder = threading.Thread(target=run, daemon=True)
        self._feeder.start()

    def send_one(self, pad: int = 0, kind: bytes = b"RMC"):
        os.write(self.master, sentence(self.sent, pad, kind))
        self.sent += 1

    def close(self):
        self._stop.set()
        if self._feeder:
            self._feeder.join()

    def tcp_opens(self) -> int:
        """TCP connection attempts made so far in the sandbox's network namespace."""
        lines = Path(f"/proc/{self.process.pid}/net/snmp").read_text().splitlines()
        tcp = [l.split() for l in lines if l.startswith("Tcp:")]
        return int(tcp[1][tcp[0].index("ActiveOpens")])

    def listener(self, listen=True) -> socket.socket:
        s = self.sb.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        if listen:
            s.listen(8)
        return s

    def client(self, port: int, rcvbuf: int = 0) -> socket.socket:
        c = self.sb.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        c.connect(("127.0.0.1", port))
        return c

    @staticmethod
    def free_port(sock_factory) -> int:
        s = sock_factory()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        return port

    @staticmethod
    def read_until(c: socket.socket, done, timeout=5.0) -> bytes:
        return recv_until(c, done, timeout)

    def admin(self, command: str, done, timeout=5.0) -> bytes:
        with self.sb.admin_client() as c:
            c.sendall(command.encode())
            return self.read_until(c, done, timeout)
