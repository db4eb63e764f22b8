"""A u-blox GPS receiver on a pseudo-terminal, for testing the daemon's UBX layer.

Written from the public u-blox UBX protocol description; it shares no code with the daemon,
whose frames it checks. A UBX frame is 0xB5 0x62, class, id, a little-endian 16-bit payload
length, the payload and two checksum bytes (8-bit Fletcher over class, id, length and
payload). The simulator:

- streams what a receiver sends unasked (a real capture replayed, or bytes the test gives);
- records every frame it receives, with the time it arrived and whether its checksum held;
- answers by table: polls of MON-VER, CFG-MSG and CFG-EKF get their answers; configuration
  messages (class CFG) get ACK-ACK, ACK-NAK or nothing by a policy the test sets per message;
  AssistNow chunks (AID-ALP) get a positive or negative answer or nothing;
- follows a change of its UART speed (CFG-PRT): it answers at the old speed, then switches.
  The pty carries the slave's termios, so the simulator sees the daemon's line speed: while
  the two differ, what it sends arrives as garbage and what it receives is lost, as on a real
  UART.

The tables HANDLERS and NAMES are the place to add messages. Dead-reckoning frames
(NAV-EKFSTATUS, ESF-MEAS, ESF-STATUS, NAV-ODO) are built by the functions below and played
with `play`; scenarios: `tick_drift`, `accuracy_fall`, `esf_status(2)` (fusion on hold).
"""
import collections
import os
import struct
import sys
import termios
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from ptyline import PtyLine  # noqa: E402

DATA = HERE.parent / "data"

ACK, NAK, SILENT = "ack", "nak", "silent"

NAMES = {
    (0x05, 0x00): "ACK-NAK", (0x05, 0x01): "ACK-ACK",
    (0x06, 0x00): "CFG-PRT", (0x06, 0x01): "CFG-MSG", (0x06, 0x04): "CFG-RST",
    (0x06, 0x09): "CFG-CFG", (0x06, 0x12): "CFG-EKF",
    (0x0A, 0x04): "MON-VER", (0x0B, 0x50): "AID-ALP",
    (0x01, 0x09): "NAV-ODO", (0x01, 0x40): "NAV-EKFSTATUS", (0x06, 0x1E): "CFG-ODO",
    (0x10, 0x02): "ESF-MEAS", (0x10, 0x10): "ESF-STATUS", (0x10, 0x13): "ESF-RESETALG",
    (0x10, 0x14): "ESF-ALG",
}

SPEEDS = {getattr(termios, f"B{b}"): b for b in (2400, 4800, 9600, 19200, 38400, 57600, 115200)}

Frame = collections.namedtuple("Frame", "time cls id payload ok")


def checksum(body: bytes) -> bytes:
    a = b = 0
    for byte in body:
        a = (a + byte) & 0xFF
        b = (b + a) & 0xFF
    return bytes([a, b])


def frame(cls: int, mid: int, payload: bytes = b"") -> bytes:
    body = bytes([cls, mid]) + struct.pack("<H", len(payload)) + payload
    return b"\xb5\x62" + body + checksum(body)


def strip_header(data: bytes) -> bytes:
    """A receiver log without its leading '#' comment lines."""
    pos = 0
    while data[pos:pos + 1] == b"#":
        pos = data.index(b"\n", pos) + 1
    return data[pos:]


def frames_in(stream: bytes):
    """(cls, id, payload, whole frame) of every frame with a good checksum in a capture."""
    at = stream.find(b"\xb5\x62")
    while at >= 0 and at + 8 <= len(stream):
        n = struct.unpack_from("<H", stream, at + 4)[0]
        whole = stream[at:at + 8 + n]
        if len(whole) == 8 + n and checksum(whole[2:-2]) == whole[-2:]:
            yield whole[2], whole[3], whole[6:-2], whole
            at = stream.find(b"\xb5\x62", at + 8 + n)
        else:
            at = stream.find(b"\xb5\x62", at + 1)


def capture(name: str) -> bytes:
    return strip_header((DATA / name).read_bytes())


def real_mon_ver() -> bytes:
    """The MON-VER answer of a real u-blox 8 (GPSD regression capture)."""
    for cls, mid, payload, _ in frames_in(capture("receivers/ublox8-uniqid-monhw.log")):
        if (cls, mid) == (0x0A, 0x04):
            return payload
    raise LookupError("no MON-VER in the capture")


# -- dead-reckoning frames (no public NAV-EKFSTATUS capture: built from the layout) -------
def nav_ekfstatus(pulses: int, period_ms: int = 1000, accuracy: int = 0, calibration: int = 0,
                  used: int = 0) -> bytes:
    """NAV-EKFSTATUS payload: 36 bytes; `accuracy` in 1e-4 for all three accuracies."""
    return struct.pack("<IIIhbBiiihhhBB", pulses, period_ms, 0, 0, 1, calibration, 100000, 0, 100000,
                       accuracy, accuracy, accuracy, used, 0)


def esf_meas_ticks(count: int, backward: bool = False) -> bytes:
    """ESF-MEAS payload with one single-tick word (type 10)."""
    word = (count & 0x7FFFFF) | (0x800000 if backward else 0) | 10 << 24
    return struct.pack("<IHHI", 0, 0, 0, word)


def esf_status(fusion_mode: int) -> bytes:
    """ESF-STATUS payload without sensors."""
    p = bytearray(16)
    p[12] = fusion_mode
    return bytes(p)


def nav_odo(distance: int, total: int) -> bytes:
    return struct.pack("<B3xIIII", 0, 0, distance, total, 0)


def tick_drift(periods: int, ratio: float = 1.2, pulses: int = 100, start: int = 5000):
    """Frames of `periods` EKF periods whose measured ticks are `ratio` times the counted
    pulses: ESF-MEAS then NAV-EKFSTATUS per period."""
    out, ticks = [], start
    for _ in range(periods):
        ticks += int(pulses * ratio)
        out += [frame(0x10, 0x02, esf_meas_ticks(ticks)), frame(0x01, 0x40, nav_ekfstatus(pulses))]
    return out


def accuracy_fall(high: int = 8000, low: int = 3000):
    """Calibration accuracy first high (arms the check), then low."""
    return [frame(0x01, 0x40, nav_ekfstatus(100, accuracy=high)),
            frame(0x01, 0x40, nav_ekfstatus(100, accuracy=low))]


def real_esf_frames():
    """The ESF frames of a real NEO-M8U (GPSD regression capture)."""
    return [whole for cls, _, _, whole in frames_in(capture("receivers/ublox-neo-m8u.log")) if cls == 0x10]


class Splitter:
    """Cuts UBX frames out of the received bytes; anything else (NMEA, noise) is skipped."""

    LIMIT = 70000   # one frame at most; a longer wait is noise

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data: bytes):
        self.buf += data
        out = []
        while True:
            start = self.buf.find(b"\xb5\x62")
            if start < 0:
                del self.buf[:max(0, len(self.buf) - 1)]
                return out
            del self.buf[:start]
            if len(self.buf) < 6:
                return out
            n = struct.unpack_from("<H", self.buf, 4)[0]
            if len(self.buf) < 8 + n:
                if len(self.buf) > self.LIMIT:
                    del self.buf[:2]
                    continue
                return out
            whole = bytes(self.buf[:8 + n])
            ok = checksum(whole[2:-2]) == whole[-2:]
            del self.buf[:8 + n if ok else 2]
            out.append((whole[2], whole[3], whole[6:-2], ok))


class UbloxSim:
    def __init__(self, master_fd: int, baud: int = 9600):
        self.baud = baud                 # the simulated UART's speed
        self.received = []               # Frame, in arrival order
        self.answers = []                # (time, frame bytes) written in answer
        self.noise = 0                   # bytes lost to a speed mismatch
        self.cfg_policy = {}             # (cls, id) -> ACK / NAK / SILENT
        self.cfg_default = ACK
        self.alp_policy = ACK            # or a list, one entry used per chunk
        self.answer_mon_ver = True
        self.mon_ver = real_mon_ver()
        self.ekf = bytes(16)             # CFG-EKF answer payload
        self.rates = {}                  # (msg class, msg id) -> six port rates
        self._cond = threading.Condition()
        self._splitter = Splitter()
        self._stream_job = None
        self.line = PtyLine(master_fd, self._on_bytes, name="ublox")

    # -- life cycle -----------------------------------------------------------------------
    def start(self):
        self.line.start()
        return self

    def stop(self):
        self.line.stop()

    # -- the UART -------------------------------------------------------------------------
    def line_speed(self):
        """The daemon's side of the line (the pty's termios), or None when unknown."""
        try:
            return SPEEDS.get(termios.tcgetattr(self.line.fd)[5])
        except termios.error:
            return None

    def matched(self) -> bool:
        return self.line_speed() == self.baud

    def send(self, data: bytes):
        """Bytes on the line as the receiver sends them (garbage at the wrong speed)."""
        if not self.matched():
            data = b"\xff" * len(data)
        self.line.write(data)

    def send_frame(self, cls: int, mid: int, payload: bytes = b""):
        self.send(frame(cls, mid, payload))

    def stream(self, data: bytes, chunk: int = 64, period: float = 0.05, repeat: bool = True):
        """Sends `data` in pieces of `chunk` bytes every `period` seconds (from the start
        again at its end when repeat)."""
        pos = [0]

        def next_piece():
            if pos[0] >= len(data):
                if not repeat:
                    self.line.cancel(self._stream_job)
                    return
                pos[0] = 0
            self.send(data[pos[0]:pos[0] + chunk])
            pos[0] += chunk

        self.stop_stream()
        self._stream_job = self.line.every(period, next_piece, first=0)

    def play(self, pieces, period: float = 0.02):
        """Sends each piece once, one every `period` seconds."""
        queue = list(pieces)

        def next_piece():
            if not queue:
                self.line.cancel(self._stream_job)
                return
            self.send(queue.pop(0))

        self.stop_stream()
        self._stream_job = self.line.every(period, next_piece, first=0)

    def stop_stream(self):
        if self._stream_job:
            self.line.cancel(self._stream_job)
            self._stream_job = None

    # -- receiving ------------------------------------------------------------------------
    def _on_bytes(self, data: bytes):
        if not self.matched():
            self.noise += len(data)
            return
        for cls, mid, payload, ok in self._splitter.feed(data):
            record = Frame(time.monotonic(), cls, mid, payload, ok)
            with self._cond:
                self.received.append(record)
                self._cond.notify_all()
            if ok:
                handler = HANDLERS.get((cls, mid), UbloxSim._other)
                handler(self, record)

    def _answer(self, cls, mid, payload=b""):
        data = frame(cls, mid, payload)
        self.send(data)
        with self._cond:
            self.answers.append((time.monotonic(), data))
            self._cond.notify_all()

    def _acknowledge(self, record):
        policy = self.cfg_policy.get((record.cls, record.id), self.cfg_default)
        if policy == SILENT:
            return False
        self._answer(0x05, 0x01 if policy == ACK else 0x00, bytes([record.cls, record.id]))
        return policy == ACK

    # -- the answer table -----------------------------------------------------------------
    def _other(self, record):
        if record.cls == 0x06:
            self._acknowledge(record)

    def _cfg_prt(self, record):
        p = record.payload
        if len(p) == 1:            # poll of one port
            self._answer(0x06, 0x00, bytes([p[0]]) + bytes(19))
            self._acknowledge(record)
            return
        accepted = self._acknowledge(record)
        if accepted and len(p) >= 20 and p[0] == 1:
            self.baud = struct.unpack_from("<I", p, 8)[0]   # after the answer, as a receiver does

    def _cfg_msg(self, record):
        p = record.payload
        if len(p) == 2:            # poll: the rates of one message on the six ports
            rates = self.rates.get((p[0], p[1]), bytes([0, 1, 0, 0, 0, 0]))
            self._answer(0x06, 0x01, bytes(p) + bytes(rates))
        elif len(p) == 8:
            self.rates[(p[0], p[1])] = bytes(p[2:8])
        elif len(p) == 3:          # rate on the current port only
            self.rates[(p[0], p[1])] = bytes([0, p[2], 0, 0, 0, 0])
        self._acknowledge(record)

    def _cfg_ekf(self, record):
        if not record.payload:
            self._answer(0x06, 0x12, self.ekf)
        self._acknowledge(record)

    def _mon_ver(self, record):
        if not record.payload and self.answer_mon_ver:
            self._answer(0x0A, 0x04, self.mon_ver)

    def _aid_alp(self, record):
        policy = self.alp_policy.pop(0) if isinstance(self.alp_policy, list) else self.alp_policy
        if policy != SILENT:
            self._answer(0x0B, 0x50, b"\x01" if policy == ACK else b"\x00")

    # -- for the test ---------------------------------------------------------------------
    def frames(self, cls=None, mid=None):
        with self._cond:
            return [f for f in self.received
                    if (cls is None or f.cls == cls) and (mid is None or f.id == mid)]

    def wait_frames(self, cls, mid, count=1, timeout=5.0):
        """At least `count` frames of cls/id received; returns them all."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [f for f in self.received if f.cls == cls and f.id == mid]
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    name = NAMES.get((cls, mid), f"{cls:02X}/{mid:02X}")
                    raise TimeoutError(f"{count} {name} frame(s) not received, got {len(got)}")
                self._cond.wait(left)


HANDLERS = {
    (0x06, 0x00): UbloxSim._cfg_prt,
    (0x06, 0x01): UbloxSim._cfg_msg,
    (0x06, 0x12): UbloxSim._cfg_ekf,
    (0x0A, 0x04): UbloxSim._mon_ver,
    (0x0B, 0x50): UbloxSim._aid_alp,
}


def main():
    """Stand-alone: a receiver on a new pty replaying a capture; prints the slave's path."""
    import argparse
    import tty
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--capture", default="receivers/nl2008u.log",
                        help="file under sim/data to replay")
    parser.add_argument("--baud", type=int, default=9600)
    args = parser.parse_args()
    master, slave = os.openpty()
    tty.setraw(slave)
    attrs = termios.tcgetattr(slave)
    speed = getattr(termios, f"B{args.baud}")
    attrs[4] = attrs[5] = speed
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    sim = UbloxSim(master, args.baud).start()
    sim.stream(capture(args.capture))
    print(os.ttyname(slave), flush=True)
    seen = 0
    try:
        while True:
            time.sleep(0.5)
            for f in sim.received[seen:]:
                name = NAMES.get((f.cls, f.id), f"{f.cls:02X}/{f.id:02X}")
                print(f"{f.time:.3f} {name} {f.payload.hex(' ')}{'' if f.ok else ' (bad checksum)'}",
                      flush=True)
            seen = len(sim.received)
    except KeyboardInterrupt:
        sim.stop()


if __name__ == "__main__":
    main()
