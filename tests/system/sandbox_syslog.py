"""Syslog receiver of a test sandbox: a Unix datagram socket bound at the sandbox's /dev/log.

glibc's syslog() sends one datagram per message, "<PRI>Mmm dd hh:mm:ss ident[pid]: text"
(without "[pid]" when LOG_PID is off). A background thread drains the socket at once, so that a
daemon never blocks on a full queue while the test is busy elsewhere, and parses every datagram
into a LogLine. Lines that do not parse are kept with priority -1 and the raw text.
"""
import os
import re
import select
import socket
import threading
import time
from dataclasses import dataclass

_LINE = re.compile(rb"<(\d{1,3})>(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?"
                   rb"(.*?)(?:\[(\d+)\])?: (.*)\Z", re.S)


@dataclass(frozen=True)
class LogLine:
    priority: int        # 0 (LOG_EMERG) .. 7 (LOG_DEBUG), as syslog.LOG_*
    facility: int        # as syslog.LOG_* facility values (e.g. LOG_SYSLOG == 40)
    ident: str
    pid: int | None      # the sender's PID inside the sandbox
    text: str            # the message without one trailing "\n"
    newline: bool = False  # the message carried a trailing "\n"
    raw: bytes = b""

    def __str__(self):
        return f"<{self.priority}> {self.ident}[{self.pid}]: {self.text!r}"


def parse(datagram: bytes) -> LogLine:
    m = _LINE.match(datagram)
    if not m:
        return LogLine(-1, -1, "", None, datagram.decode(errors="replace"), False, datagram)
    pri = int(m.group(1))
    text = m.group(4)
    newline = text.endswith(b"\n")
    if newline:
        text = text[:-1]
    return LogLine(pri & 7, pri & ~7, m.group(2).decode(errors="replace"),
                   int(m.group(3)) if m.group(3) else None,
                   text.decode(errors="replace"), newline, datagram)


def matches(line: LogLine, what, priority=None, ident=None) -> bool:
    if priority is not None and line.priority != priority:
        return False
    if ident is not None and line.ident != ident:
        return False
    if isinstance(what, re.Pattern):
        return what.search(line.text) is not None
    return line.text == what


class SyslogReceiver:
    def __init__(self, path: str):
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(path)
        os.chmod(path, 0o666)
        self._lines: list[LogLine] = []
        self._cond = threading.Condition()
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._run, name="sandbox-syslog", daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            readable, _, _ = select.select([self._sock, self._stop_r], [], [])
            if self._stop_r in readable:
                return
            try:
                data = self._sock.recv(65536)
            except OSError:
                continue
            with self._cond:
                self._lines.append(parse(data))
                self._cond.notify_all()

    def lines(self) -> list[LogLine]:
        with self._cond:
            return list(self._lines)

    def wait(self, what, priority=None, ident=None, timeout=5.0, start=0):
        """First line at index >= start that matches; None when the deadline passes."""
        deadline = time.monotonic() + timeout
        with self._cond:
            index = start
            while True:
                while index < len(self._lines):
                    if matches(self._lines[index], what, priority, ident):
                        return self._lines[index]
                    index += 1
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self._cond.wait(remaining)

    def wait_count(self, what, count, priority=None, ident=None, timeout=5.0, start=0):
        """Waits until at least count lines match; returns them (fewer on timeout)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [l for l in self._lines[start:] if matches(l, what, priority, ident)]
                remaining = deadline - time.monotonic()
                if len(found) >= count or remaining <= 0:
                    return found
                self._cond.wait(remaining)

    def close(self):
        os.write(self._stop_w, b"x")
        self._thread.join(timeout=5)
        self._sock.close()
        os.close(self._stop_r)
        os.close(self._stop_w)
