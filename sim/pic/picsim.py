#!/usr/bin/python3
"""The gateway's PIC micro-controller on a pseudo-terminal: hardware watchdog and switched
output, as the daemon's PIC link drives them (framing: docs/pic-link.md).

Frames: STX (0x02), command, payload length, payload, checksum, ETX (0x03); the checksum makes
the bytes from command to checksum sum to 0 modulo 256. Commands:
  'W' 2 bytes  arm the watchdog with a timeout in seconds (big-endian); 0 switches it off
  'F' none     feed: the countdown starts again
  'O' 1 byte   switched output: 0 off, 1 on
The PIC never answers. Bytes that do not form a valid frame are counted and skipped up to the
next STX.

The simulator records every valid frame as an event (monotonic time, kind, value):
("wdog", seconds), ("feed", None), ("output", 0|1), and ("expired", seconds) when an armed
watchdog has not been fed within its timeout (a real PIC would reset the board here; the
simulator only records it, once per arming or feed).

Usable two ways:
  * as a program: `picsim.py` creates a pty, prints its slave path and then one line per event;
  * imported by tests: PicSim(master_fd).start(), then events(), kinds(), wait_for(...).
"""

import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ptyline import PtyLine, open_pty  # noqa: E402

STX, ETX = 0x02, 0x03
PAYLOAD = {ord("W"): 2, ord("F"): 0, ord("O"): 1}
MAX_PENDING = 64       # bytes kept while looking for the end of a frame
MAX_EVENTS = 10000     # a test never needs more; older ones are dropped


def frame(command: str, payload: bytes = b"") -> bytes:
    """Encodes one frame (for tests that speak to the simulator directly)."""
    body = bytes([ord(command), len(payload)]) + payload
    return bytes([STX]) + body + bytes([(-sum(body)) & 0xFF, ETX])


class PicSim:
    def __init__(self, master_fd, on_event=None):
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._events = []
        self._pending = bytearray()
        self.bad_bytes = 0
        self.output = 0
        self.armed = 0           # watchdog timeout in seconds, 0 when off
        self._deadline = None
        self._on_event = on_event
        self.line = PtyLine(master_fd, self._bytes, name="picsim")
        self.line.every(0.05, self._watch)

    def start(self):
        self.line.start()
        return self

    def stop(self):
        self.line.stop()

    # -- what the tests read ----------------------------------------------------------------
    def events(self):
        with self._lock:
            return list(self._events)

    def kinds(self):
        return [(kind, value) for _, kind, value in self.events()]

    def count(self, kind):
        return sum(1 for _, k, _ in self.events() if k == kind)

    def wait_for(self, predicate, timeout=5.0):
        """Waits until predicate(events) is true; returns it (False on timeout)."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                result = predicate(list(self._events))
                if result:
                    return result
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)

    # -- the line ---------------------------------------------------------------------------
    def _record(self, kind, value):
        event = (time.monotonic(), kind, value)
        with self._changed:
            self._events.append(event)
            del self._events[:-MAX_EVENTS]
            self._changed.notify_all()
        if self._on_event:
            self._on_event(event)

    def _bytes(self, data):
        self._pending += data
        while self._pending:
            if self._pending[0] != STX:
                self._skip()
                continue
            if len(self._pending) < 3:
                break
            command, length = self._pending[1], self._pending[2]
            if PAYLOAD.get(command) != length:
                self._skip()
                continue
            size = length + 5
            if len(self._pending) < size:
                break
            body = self._pending[1:3 + length]
            if (sum(body) + self._pending[3 + length]) & 0xFF or self._pending[size - 1] != ETX:
                self._skip()
                continue
            self._handle(command, bytes(self._pending[3:3 + length]))
            del self._pending[:size]
        del self._pending[:-MAX_PENDING]

    def _skip(self):
        """Drops the byte at the front and everything up to the next STX."""
        self.bad_bytes += 1
        del self._pending[0]
        while self._pending and self._pending[0] != STX:
            self.bad_bytes += 1
            del self._pending[0]

    def _handle(self, command, payload):
        now = time.monotonic()
        if command == ord("W"):
            seconds = payload[0] << 8 | payload[1]
            self.armed = seconds
            self._deadline = now + seconds if seconds else None
            self._record("wdog", seconds)
        elif command == ord("F"):
            if self.armed:
                self._deadline = now + self.armed
            self._record("feed", None)
        else:
            self.output = 1 if payload[0] else 0
            self._record("output", self.output)

    def _watch(self):
        if self._deadline is not None and time.monotonic() > self._deadline:
            self._deadline = None
            self._record("expired", self.armed)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.parse_args()
    master, path, slave = open_pty()
    print(path, flush=True)
    sim = PicSim(master, on_event=lambda e: print(f"{e[0]:.3f} {e[1]} {'' if e[2] is None else e[2]}",
                                                  flush=True)).start()
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        sim.stop()
        os.close(slave)


if __name__ == "__main__":
    main()
