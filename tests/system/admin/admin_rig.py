"""sentrad in the sandbox with a client of its administration socket, as the console tool,
scripts and busvard use it: connect, write one command line, read the raw reply.

The socket is reached from the host through the sandbox's bind mount of /var/spool. A
configuration may name a receiver on a pty (so that the GPS queue exists) and carries a
marker: every read of the file logs "Not a phone number (<first letter>): <marker>".
"""
import os
import socket
import syslog
import time

from sandbox import recv_until, wait_for

UNKNOWN = "Unknown command on admin sock: {}"


def marker_config(marker: str) -> str:
    """An [sms] answer number that is no phone number: every read of the file logs it."""
    return f"[sms]\nsend_answer_to = {marker}\n"


def marker_line(marker: str) -> str:
    return f"Not a phone number ({marker[0]}): {marker}"


def gps_config(device: str | None, marker: str = "m0", extra: str = "") -> str:
    gps = f"[gps]\ndevice = {device}\nbaudrate = 9600\n{extra}" if device else ""
    return gps + marker_config(marker)


class AdminRig:
    def __init__(self, sandbox):
        self.sb = sandbox
        self.binary = sandbox.program("sentrad")
        self.clients = []
        self.receiver = None

    def close(self):
        for c in self.clients:
            c.close()

    def start(self, config: str):
        self.sb.write_file("/etc/tessaro.conf", config)
        mark = self.sb.log_mark()
        p = self.sb.spawn([self.binary, "-f"], devsim=True)
        self.sb.wait_log("Starting main loop", priority=syslog.LOG_INFO, ident="sentrad", start=mark)
        return p

    def start_with_receiver(self, extra: str = ""):
        """sentrad reading a (silent) receiver on a pty, so that its GPS queue exists."""
        master, path = self.sb.pty()
        self.receiver = master
        return self.start(gps_config(path, extra=extra))

    def connect(self) -> socket.socket:
        c = self.sb.admin_client()
        self.clients.append(c)
        return c

    @staticmethod
    def read_until(c: socket.socket, done, timeout=5.0) -> bytes:
        return recv_until(c, done, timeout)

    def lines(self, c, count: int) -> list[str]:
        got = self.read_until(c, lambda b: b.count(b"\n") >= count)
        return got.decode().splitlines(keepends=True)

    @staticmethod
    def nothing_more(c: socket.socket, wait=0.0) -> bool:
        if wait:
            time.sleep(wait)
        c.setblocking(False)
        try:
            return c.recv(65536) == b""   # closed: nothing more either
        except BlockingIOError:
            return True
        finally:
            c.setblocking(True)


class FifoReader:
    """A non-blocking reader of one class FIFO under /var/gps, opened from the host."""

    def __init__(self, sandbox, name: str):
        path = sandbox.host_path(f"/var/gps/{name}.fifo")
        wait_for(path.exists, what=f"{path.name} to exist")
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.got = b""

    def poll(self) -> bytes:
        try:
            self.got += os.read(self.fd, 65536)
        except BlockingIOError:
            pass
        return self.got

    def wait_for(self, expected: bytes, count=1, timeout=5.0) -> bytes:
        """Reads until `expected` was seen `count` times or the deadline passed."""
        deadline = time.monotonic() + timeout
        while self.poll().count(expected) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.got

    def close(self):
        os.close(self.fd)
