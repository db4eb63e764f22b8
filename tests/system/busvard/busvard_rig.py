"""Peers of busvard for its system tests: the administration socket it writes "gptxt"
commands to, TCP/UDP copier peers, the adapter simulators on sandbox ptys, the
"canbus" configuration and small waiting helpers."""

import fcntl
import os
import re
import select
import socket
import struct
import termios
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
for sub in ("sim", "sim/vimcom", "sim/squarell"):
    path = str(REPO / sub)
    if path not in os.sys.path:
        os.sys.path.insert(0, path)

import squarellsim  # noqa: E402
import vimcomsim  # noqa: E402
from sandbox import Sandbox  # noqa: E402

__all__ = ["squarellsim", "vimcomsim", "wait_until", "speed_text", "rpm_text", "canbus_conf",
           "sent_speeds", "gaps",
           "AdminListener", "UdpPeer", "TcpPeer", "SilentTcpPeer", "host_pid_of", "rss_kib", "unread"]

ADMIN_SOCK = Sandbox.ADMIN_SOCK


def wait_until(fn, timeout, what, interval=0.05):
    """Poll fn() until it returns something true; fail with `what` (a text, or a function
    giving one, evaluated at the timeout) after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        result = fn()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (
                timeout, what() if callable(what) else what))
        time.sleep(interval)


def unread(tty: str) -> int:
    """Bytes on the adapter's line (the pty slave busvard reads) that it has not read yet."""
    fd = os.open(tty, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
    finally:
        os.close(fd)


def speed_text(kmh):
    """How busvard writes a speed: a default-formatted double (six significant digits)."""
    return "%gkm/h" % kmh


def rpm_text(rpm):
    return "%gRPM" % rpm


def sent_speeds(sim):
    """(time, value text) of every speed frame the simulator put on the line."""
    out = []
    for when, frame in list(sim.sent):
        payload = bytes.fromhex(frame[1:-1].decode())
        if payload[0] == vimcomsim.CODES["speed"]:
            out.append((when, speed_text((payload[1] * 256 + payload[2]) / 128)))
    return out


def gaps(commands):
    return [b.when - a.when for a, b in zip(commands, commands[1:])]


# -- configuration -----------------------------------------------------------------------------

def canbus_conf(source, *lines):
    """The [canbus] section; `lines` are further "key = value" lines in file order."""
    return "[canbus]\nstart = yes\nsource = %s\n%s\n" % (source, "\n".join(lines))


# -- sentrad's administration socket, as busvard sees it ---------------------------------------

class Command:
    def __init__(self, when, conn, text):
        self.when, self.conn, self.text = when, conn, text

    def __repr__(self):
        return "Command(%.2f, conn %d, %r)" % (self.when, self.conn, self.text)


class AdminListener:
    """A listening Unix stream socket at the sandbox's administration socket path.

    Records every "gptxt" command with its arrival time and connection number. busvard writes
    one command line per write call; should the kernel hand two writes to one read, they are
    split again at the line ends. With close_after=n the listener closes each
    connection after its n-th command (a daemon that went away)."""

    def __init__(self, sandbox, close_after=None):
        self.path = sandbox.host_path(ADMIN_SOCK)
        self.path.parent.mkdir(parents=True, exist_ok=True)
        if self.path.exists():
            self.path.unlink()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(str(self.path))
        os.chmod(self.path, 0o777)
        self.sock.listen(5)
        self.close_after = close_after
        self.connections = 0
        self._cmds = []
        self._lock = threading.Lock()
        self._open = []
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
                number = self.connections
                self._open.append(conn)
            threading.Thread(target=self._read, args=(conn, number), daemon=True).start()

    def _read(self, conn, number):
        count = 0
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                return
            if not data:
                conn.close()
                return
            now = time.monotonic()
            for text in re.split(r"\n|(?=gptxt )", data.decode("latin-1")):
                if text:
                    with self._lock:
                        self._cmds.append(Command(now, number, text))
                    count += 1
            if self.close_after is not None and count >= self.close_after:
                conn.close()
                return

    def commands(self, prefix="", conn=None):
        with self._lock:
            return [c for c in self._cmds
                    if c.text.startswith(prefix) and (conn is None or c.conn == conn)]

    def wait_commands(self, prefix, count, timeout):
        return wait_until(lambda: (lambda cs: cs if len(cs) >= count else None)(
            self.commands(prefix)), timeout, lambda: "%d command(s) %r; got %r" % (
            count, prefix, self.commands()))[:count]

    def close(self):
        self._stop = True
        self.sock.close()
        with self._lock:
            for conn in self._open:
                try:
                    conn.close()
                except OSError:
                    pass


# -- copier peers inside the sandbox's network -------------------------------------------------

class UdpPeer:
    def __init__(self, sandbox):
        self.sock = sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.datagrams = []             # (payload, source address)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(65536)
            except OSError:
                return
            self.datagrams.append((data, addr))

    def close(self):
        self.sock.close()


class TcpPeer:
    """Accepts copier connections; records the byte stream, or closes each connection at once
    when close_at_once (a peer that went away)."""

    def __init__(self, sandbox, close_at_once=False):
        self.sock = sandbox.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(5)
        self.port = self.sock.getsockname()[1]
        self.close_at_once = close_at_once
        self.accepted = 0
        self.reset_at = None            # monotonic time of the first reset (close_at_once)
        self.stream = bytearray()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            if self.close_at_once:
                # Reset rather than a polite close: the next write of busvard then fails.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                conn.close()
                self.reset_at = self.reset_at or time.monotonic()
                continue
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            self.stream += data

    def close(self):
        self.sock.close()


# -- the process --------------------------------------------------------------------------------

def host_pid_of(proc, name="busvard"):
    """Host pid of the named program started by sandbox.spawn (itself or a descendant)."""
    def comm(pid):
        try:
            return Path("/proc/%d/comm" % pid).read_text().strip()
        except OSError:
            return ""
    if comm(proc.pid) == name:
        return proc.pid
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and comm(int(entry.name)) == name:
            pid = int(entry.name)
            parent = pid
            while parent > 1:
                try:
                    stat = Path("/proc/%d/stat" % parent).read_text()
                except OSError:
                    break
                parent = int(stat.rsplit(")", 1)[1].split()[1])
                if parent == proc.pid:
                    return pid
    raise AssertionError("no %s process under pid %d" % (name, proc.pid))


def rss_kib(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS for pid %d" % pid)


class SilentTcpPeer:
    """A TCP port on loopback that takes no new connection: its listen queue is full and
    nobody accepts, so the kernel drops every further connection request unanswered, as a
    host that has gone off the network would. The fillers stay connected until close()."""

    def __init__(self, sandbox):
        self.sock = sandbox.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(16):
            filler = sandbox.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            self.fillers.append(filler)
            filler.connect_ex(("127.0.0.1", self.port))
            _, writable, _ = select.select([], [filler], [], 0.3)
            if not writable:
                return                  # this request found the queue full: so will busvard's
        raise AssertionError("the listen queue of port %d never filled" % self.port)

    def close(self):
        for s in self.fillers + [self.sock]:
            s.close()
