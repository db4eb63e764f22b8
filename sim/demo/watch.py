"""What the live view watches: the device's outputs as their peers see them.

One thread reads every output the demo holds the far end of (the two TCP server clients,
the UDP target's peer, the serial target's line) and keeps the last lines and counts of
each; the file target, the administration socket and the tracking server are asked when
the view is drawn. In the unfiltered stream it also notes where the vehicle values
busvard put in came by: the position of the last RMC before them (`marks`, for the
picture).
"""
import collections
import os
import re
import selectors
import socket
import threading
import time

from picture import rmc_position

MARKS_KEPT = 20000
GPTXT_CAN = re.compile(r"\$GPTXT,CAN,([^,*]+),([^*]*)\*")


class Feed:
    """One output as a peer sees it: its sentences, counted and the newest kept."""

    def __init__(self, label: str, keep: int = 200):
        self.label = label
        self.lines = collections.deque(maxlen=keep)
        self.sentences = 0
        self.bytes = 0
        self.closed = False
        self._partial = b""

    def take(self, data: bytes, fresh: list):
        self.bytes += len(data)
        self._partial += data
        *whole, self._partial = self._partial.split(b"\n")
        for raw in whole:
            line = raw.rstrip(b"\r").decode("latin-1")
            self.lines.append(line)
            self.sentences += 1
            fresh.append((self.label, line))


class Watch:
    def __init__(self, stream: socket.socket, filtered: socket.socket, udp: socket.socket,
                 serial_fd: int):
        self.stream = Feed("stream")
        self.filtered = Feed("filtered")
        self.udp = Feed("udp")
        self.serial = Feed("serial")
        self.vehicle = {}                    # attribute -> newest value seen in the stream
        self.fix = None                      # (lat, lon) of the stream's last RMC
        self.marks = collections.deque(maxlen=MARKS_KEPT)   # (lat, lon, vehicle values)
        self._fresh = []                     # (label, line) not yet shown
        self._lock = threading.Lock()
        self._sel = selectors.DefaultSelector()
        for sock, feed in ((stream, self.stream), (filtered, self.filtered)):
            sock.setblocking(False)
            self._sel.register(sock, selectors.EVENT_READ, feed)
        udp.setblocking(False)
        self._sel.register(udp, selectors.EVENT_READ, self.udp)
        os.set_blocking(serial_fd, False)
        self._sel.register(serial_fd, selectors.EVENT_READ, self.serial)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="watch", daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=2)
        self._sel.close()

    def fresh(self) -> list:
        """Lines that arrived since the last call, labelled with their output."""
        with self._lock:
            out, self._fresh = self._fresh, []
        return out

    def _run(self):
        while not self._stop.is_set():
            for key, _ in self._sel.select(timeout=0.2):
                feed = key.data
                try:
                    if isinstance(key.fileobj, int):
                        data = os.read(key.fileobj, 65536)
                    else:
                        data = key.fileobj.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    if feed is not self.serial:      # a pty reads nothing between writes
                        feed.closed = True
                        self._sel.unregister(key.fileobj)
                    continue
                if feed is self.udp and not data.endswith(b"\n"):
                    data += b"\n"
                with self._lock:
                    fresh = []
                    feed.take(data, fresh)
                    if feed is self.stream:
                        for _, line in fresh:
                            self._note(line)
                    if feed in (self.stream, self.filtered):
                        self._fresh += fresh


    def _note(self, line: str):
        fix = rmc_position(line)
        if fix:
            self.fix = fix
            return
        m = GPTXT_CAN.search(line)
        if not m:
            return
        self.vehicle[m.group(1)] = m.group(2)
        if self.fix:
            if self.marks and self.marks[-1][:2] == self.fix:
                self.marks.pop()             # several values in one second: one mark
            self.marks.append((*self.fix, dict(self.vehicle)))

    def picture_data(self):
        with self._lock:
            return list(self.marks)


def connections(admin_path: str, timeout: float = 1.0) -> list[str]:
    """The "connections" listing of sentrad's administration socket (the lines between and
    including the two rulers), or a one-line explanation."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(admin_path)
            s.sendall(b"connections\n")
            data = b""
            deadline = time.monotonic() + timeout
            while data.count(b"=" * 71) < 2 and time.monotonic() < deadline:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
    except OSError as e:
        return [f"(administration socket: {e.strerror or e})"]
    return data.decode("latin-1").splitlines()


def file_size(path) -> tuple[int, int]:
    """Size of the file target and the number of its rotated siblings."""
    try:
        size = os.stat(path).st_size
    except OSError:
        size = 0
    try:
        rotated = sum(1 for p in os.listdir(os.path.dirname(path))
                      if p.startswith(os.path.basename(path) + "."))
    except OSError:
        rotated = 0
    return size, rotated
