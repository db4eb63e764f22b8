"""A GPS receiver on a pty, replaying a real capture at the receiver's own pace.

A receiver sends one epoch a second: RMC first, then the other sentences of that second
(a u-blox: VTG, GGA, GSA, GSV, GLL, ZDA; a chartplotter adds heading, depth and wind), so
an epoch takes a good part of the second on the wire. The replay does the same: at the
start of every second it sends the next epoch in small pieces paced at the line rate, and
starts over at the first epoch when the capture ends. It keeps the position of every RMC
it sent (`fixes`): the track as the receiver gave it.

The captures (gpsd regression logs) begin with "#" comment lines describing the device;
only that header is stripped. They store the sentences with a line feed only; on the wire
every NMEA sentence ends with CR LF, and peers such as quarn cut sentences at the CR, so a
missing CR is put back.
"""
import collections
import os
import select
import threading
import time
from pathlib import Path

from picture import rmc_position

PIECE = 48                             # bytes per write
FIXES_KEPT = 20000                     # positions kept for the picture (over 5 hours)


def load_capture(path: Path) -> bytes:
    """The capture's byte stream without its leading '#' header, every line ending CR LF."""
    data = Path(path).read_bytes()
    pos = 0
    while data[pos:pos + 1] == b"#":
        pos = data.index(b"\n", pos) + 1
    lines = data[pos:].split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join(line.rstrip(b"\r") + b"\r\n" for line in lines)


def epochs(stream: bytes) -> list[bytes]:
    """Cuts the stream before every RMC sentence but the first: the receiver's start-up
    texts before the first RMC belong to the first epoch."""
    out, chunk, seen_rmc = [], [], False
    for line in stream.splitlines(keepends=True):
        if line[3:6] == b"RMC":
            if seen_rmc:
                out.append(b"".join(chunk))
                chunk = []
            seen_rmc = True
        chunk.append(line)
    out.append(b"".join(chunk))
    return out


class ReceiverReplay:
    """Writes the epochs into a pty master, one a second, round and round, in a thread."""

    def __init__(self, master_fd: int, capture: Path, baud: int = 9600):
        self.fd = master_fd
        self.epochs = epochs(load_capture(capture))
        self.bytes_per_second = baud // 10     # 8N1: ten bit times per byte
        self.fixes = collections.deque(maxlen=FIXES_KEPT)   # (lat, lon) of each RMC sent
        self.sent_epochs = 0
        self.sent_bytes = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="receiver", daemon=True)

    def start(self):
        os.set_blocking(self.fd, False)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(timeout=3)

    @property
    def loops(self) -> int:
        return self.sent_epochs // len(self.epochs)

    def _run(self):
        next_epoch = time.monotonic()
        while not self._stop.is_set():
            epoch = self.epochs[self.sent_epochs % len(self.epochs)]
            for i in range(0, len(epoch), PIECE):
                if not self._write(epoch[i:i + PIECE]):
                    return
                self._stop.wait(PIECE / self.bytes_per_second)
            for line in epoch.decode("latin-1").splitlines():
                fix = rmc_position(line)
                if fix:
                    self.fixes.append(fix)
            self.sent_epochs += 1
            next_epoch += 1.0
            self._stop.wait(max(0.0, next_epoch - time.monotonic()))

    def _write(self, piece: bytes) -> bool:
        """Writes a piece; while the daemon does not read, waits (a UART would overrun)."""
        view = memoryview(piece)
        while view and not self._stop.is_set():
            try:
                n = os.write(self.fd, view)
                view = view[n:]
                self.sent_bytes += n
            except BlockingIOError:
                select.select([], [self.fd], [], 0.1)
            except OSError:
                return False
        return True
