#!/usr/bin/python3
"""A VIMCOM vehicle-bus adapter on a pseudo-terminal.

The adapter speaks short ASCII-hexadecimal frames: STX (0x02), each payload byte as two hex
digits, ETX (0x03). The last payload byte is a checksum chosen so that the exclusive-or of
the whole payload is zero. The host asks for one value at a time with the payload
01 <code> <checksum>; the adapter answers <code> <value bytes> <checksum>, or, when it has no
value for the code, FF <code> <checksum> ("data not available").

Value codes and their bytes (big-endian, unsigned unless noted):
  10 ignition     1 byte key position (0 no key, 1 in lock, 2 first, 3/8 second, 4/16 start)
  11 gearshift    1 byte (0 P, 1 R, 2 N, 3 D, 4 S, 5 tiptronic, 255 no gear)
  12 illumination 1 byte (0 off, 1 parking, 2 driving, 3 headlights)
  13 vin          the identification text, one byte per character
  14 speed        2 bytes, km/h * 128
  15 rpm          2 bytes, rev/min * 4
  16 buttons      2 bytes of steering-wheel button bits
  17 time         3 bytes hours, minutes, seconds
  18 fuel         1 byte, litres
  19 mileage      4 bytes signed, km * 100
  1A date         4 bytes day, month, century, year of century

Usable two ways:
  * as a program: `vimcomsim.py --pty` creates a pty and prints its slave path, or
    `vimcomsim.py --fd N` serves an inherited pty master; see --help;
  * imported by tests: VimcomSim(master_fd).start(), then set()/unavailable()/push()/
    answering, and read back requests and sent frames.
"""

import argparse
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ptyline import PtyLine, open_pty  # noqa: E402

STX, ETX = 0x02, 0x03
NOT_AVAILABLE = 0xFF

CODES = {
    "ignition": 0x10, "gearshift": 0x11, "illumination": 0x12, "vin": 0x13, "speed": 0x14,
    "rpm": 0x15, "buttons": 0x16, "time": 0x17, "fuel": 0x18, "mileage": 0x19, "date": 0x1A,
}
NAMES = {code: name for name, code in CODES.items()}

# What a parked test vehicle reports until told otherwise.
DEFAULT_VALUES = {
    "ignition": 3, "gearshift": 3, "illumination": 2, "vin": "WVWZZZ1JZXW000001",
    "speed": 50.5, "rpm": 750.0, "buttons": 0, "time": "08:00:18", "fuel": 42,
    "mileage": 123456.78, "date": "05.03.2009",
}


def checksum(payload):
    x = 0
    for b in payload:
        x ^= b
    return x


def frame(payload, lower=False):
    """Wrap payload bytes (without checksum) into a frame with its checksum."""
    body = bytes(payload) + bytes([checksum(payload)])
    text = body.hex() if lower else body.hex().upper()
    return bytes([STX]) + text.encode() + bytes([ETX])


def request_frame(code):
    """What the host sends to ask for a value."""
    return frame([0x01, code])


def _u16(x):
    return max(0, min(0xFFFF, int(round(x)))).to_bytes(2, "big")


def encode(name, value):
    """Value bytes of one answer. `bytes` pass unchanged, so a test can send any pattern."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if name in ("ignition", "gearshift", "illumination", "fuel"):
        return bytes([int(value) & 0xFF])
    if name == "vin":
        return str(value).encode("latin-1")
    if name == "speed":
        return _u16(float(value) * 128)
    if name == "rpm":
        return _u16(float(value) * 4)
    if name == "buttons":
        return (int(value) & 0xFFFF).to_bytes(2, "big")
    if name == "time":
        return bytes(int(p) & 0xFF for p in str(value).split(":"))
    if name == "mileage":
        raw = max(-2**31, min(2**31 - 1, int(round(float(value) * 100))))
        return raw.to_bytes(4, "big", signed=True)
    if name == "date":
        day, month, year = (int(p) for p in str(value).split("."))
        return bytes([day & 0xFF, month & 0xFF, (year // 100) & 0xFF, year % 100])
    raise ValueError("no encoding for %s" % name)


def answer_frame(name, value):
    return frame([CODES[name]] + list(encode(name, value)))


def not_available_frame(code):
    return frame([NOT_AVAILABLE, code & 0xFF])


def parse_value(name, text):
    """A command-line value: numbers where the adapter carries numbers, else the text."""
    if name in ("vin", "time", "date"):
        return text
    if name in ("speed", "rpm", "mileage"):
        return float(text)
    return int(text, 0)


class VimcomSim:
    """The adapter. Thread-safe setters; the line thread answers requests."""

    def __init__(self, master_fd, values=None, lower_case=False, log=None):
        self.values = dict(DEFAULT_VALUES)
        self.values.update(values or {})
        self.lower_case = lower_case    # the adapter may answer in lower-case hex
        self.answering = True           # False: requests are read but never answered
        self.requests = []              # (monotonic time, code) of every well-formed request
        self.bad_requests = 0           # frames with a wrong checksum or shape
        self.sent = []                  # (monotonic time, frame) of every answer or push
        self._log = log
        self._lock = threading.Lock()
        self._buf = bytearray()
        self._pushes = {}
        self._ramps = {}
        self.line = PtyLine(master_fd, self._received, name="vimcomsim")

    def start(self):
        self.line.start()
        return self

    def stop(self):
        self.line.stop()

    # -- configuration ----------------------------------------------------------------------
    def set(self, name, value):
        """Value of a code from now on (engineering units, or raw bytes)."""
        with self._lock:
            self.values[name] = value

    def unavailable(self, name):
        """The adapter answers this code with "data not available"."""
        self.set(name, None)

    def push(self, name, period, first=None):
        """Send the current value of `name` every `period` seconds without being asked (as
        an adapter that reports on its own); period None stops it."""
        job = self._pushes.pop(name, None)
        if job is not None:
            self.line.cancel(job)
        if period:
            self._pushes[name] = self.line.every(period, lambda: self._answer(CODES[name]), first)

    def ramp(self, name, step):
        """Add `step` to a numeric value after every answer of it (a moving vehicle)."""
        with self._lock:
            self._ramps[name] = step

    def send_raw(self, data, timeout=1.0):
        """Put arbitrary bytes on the line (garbage, half frames, noise)."""
        return self.line.write(bytes(data), timeout)

    def requested(self, code=None):
        with self._lock:
            return [c for _, c in self.requests if code is None or c == code]

    def last_sent(self):
        with self._lock:
            return self.sent[-1] if self.sent else None

    # -- protocol ---------------------------------------------------------------------------
    def answer_for(self, code):
        with self._lock:
            name = NAMES.get(code)
            value = self.values.get(name) if name else None
        if value is None:
            return not_available_frame(code)
        return frame([code] + list(encode(name, value)), self.lower_case)

    def _answer(self, code):
        if not self.answering:
            return
        data = self.answer_for(code)
        # Record before writing: a reader that sees the frame also finds it in `sent`.
        with self._lock:
            self.sent.append((time.monotonic(), data))
            name = NAMES.get(code)
            if name in self._ramps and isinstance(self.values.get(name), (int, float)):
                self.values[name] += self._ramps[name]
        self.line.write(data, timeout=0.5)
        if self._log:
            self._log("answer %s" % data[1:-1].decode())

    def _received(self, data):
        self._buf += data
        while True:
            start = self._buf.find(STX)
            if start < 0:
                del self._buf[:max(0, len(self._buf) - 64)]   # bytes between frames: noise
                return
            del self._buf[:start]
            end = self._buf.find(ETX)
            if end < 0:
                if len(self._buf) > 256:                      # an STX that never closes
                    del self._buf[:1]
                    continue
                return
            text = bytes(self._buf[1:end])
            del self._buf[:end + 1]
            self._request(text)

    def _request(self, text):
        try:
            payload = bytes.fromhex(text.decode("ascii"))
        except ValueError:
            payload = b""
        if len(payload) != 3 or payload[0] != 0x01 or checksum(payload) != 0:
            with self._lock:
                self.bad_requests += 1
            if self._log:
                self._log("bad request %r" % text)
            return
        with self._lock:
            self.requests.append((time.monotonic(), payload[1]))
        if self._log:
            self._log("request %02X (%s)" % (payload[1], NAMES.get(payload[1], "?")))
        self._answer(payload[1])


def main(argv=None):
    ap = argparse.ArgumentParser(description="Simulated VIMCOM vehicle-bus adapter on a pty.")
    where = ap.add_mutually_exclusive_group(required=True)
    where.add_argument("--pty", action="store_true", help="create a pty and print its slave path")
    where.add_argument("--fd", type=int, help="serve this inherited pty master descriptor")
    ap.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                    help="value of a code, e.g. speed=88.5, time=12:30:00, date=24.12.2023")
    ap.add_argument("--unavailable", action="append", default=[], metavar="NAME",
                    help="answer this code with 'data not available'")
    ap.add_argument("--push", action="append", default=[], metavar="NAME:SECONDS",
                    help="send this value unasked every SECONDS")
    ap.add_argument("--ramp", metavar="NAME:STEP",
                    help="add STEP to this numeric value after every answer or push")
    ap.add_argument("--silent-after", type=float, metavar="SECONDS",
                    help="stop answering after this many seconds")
    ap.add_argument("--lower", action="store_true", help="answer in lower-case hexadecimal")
    ap.add_argument("-v", "--verbose", action="store_true", help="log requests and answers")
    args = ap.parse_args(argv)

    log = (lambda text: print("vimcomsim: " + text, file=sys.stderr, flush=True)) \
        if args.verbose else None
    if args.pty:
        master, path, _slave = open_pty()
        print(path, flush=True)
    else:
        master = args.fd
    sim = VimcomSim(master, lower_case=args.lower, log=log)
    for item in args.set:
        name, _, text = item.partition("=")
        if name not in CODES:
            ap.error("unknown value name %r" % name)
        sim.set(name, parse_value(name, text))
    for name in args.unavailable:
        sim.unavailable(name)
    if args.ramp:
        name, _, step = args.ramp.partition(":")
        sim.ramp(name, float(step))
    for item in args.push:
        name, _, period = item.partition(":")
        sim.push(name, float(period or 1))
    sim.start()

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    if args.silent_after is not None:
        stop.wait(args.silent_after)
        sim.answering = False
        if log:
            log("no longer answering")
    stop.wait()
    sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
