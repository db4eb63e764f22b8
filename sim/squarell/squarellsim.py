#!/usr/bin/python3
"""A squarell truck FMS adapter on a pseudo-terminal.

The adapter reads the truck's FMS data and writes it to its serial line unasked, as text
sentences: "$FMS1,...", "$FMS4,..." (and others the host may not know, such as "$FMS8"),
comma-separated fields, each sentence ended by CR LF. The identification sentence "$FMS2"
(VIN, registration, date, time, zone offsets) it sends only when asked with the line
"FMS2,1" CR LF.

By default the simulator replays the FMS sentences recorded from a real adapter
(sim/data/fms/suntech_st600_uex_fms_frames.txt), one sentence per period, round and round.

Usable two ways:
  * as a program: `squarellsim.py --pty` creates a pty and prints its slave path, or
    `squarellsim.py --fd N` serves an inherited pty master; see --help;
  * imported by tests: SquarellSim(master_fd).start(), then sentences/sending/answering,
    send() and identity; read back requests and sent sentences.
"""

import argparse
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ptyline import PtyLine, open_pty  # noqa: E402

REPLAY_FILE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "data", "fms", "suntech_st600_uex_fms_frames.txt")
ID_REQUEST = b"FMS2,1"

# $FMS2 fields in order: vin, vrn, year, month, day, hours, minutes, seconds, minoff, houroff.
DEFAULT_IDENTITY = ["YS2R4X20005399401", "RB-123-X", "2016", "2", "2", "18", "32", "54",
                    "0", "-3"]


def replay_sentences(path=REPLAY_FILE):
    """The recorded sentences: lines beginning with "$" (the rest of the file is its notes)."""
    with open(path, encoding="ascii") as f:
        return [line.strip() for line in f if line.startswith("$")]


def sentence(tag, fields):
    """Build one sentence. fields: list of texts (field 1 first) or {field number: text}."""
    if isinstance(fields, dict):
        values = [""] * (max(fields) if fields else 0)
        for number, text in fields.items():
            values[number - 1] = str(text)
        fields = values
    return ",".join(["$" + tag] + [str(f) for f in fields])


class SquarellSim:
    """The adapter. The line thread sends sentences and answers identification requests."""

    def __init__(self, master_fd, sentences=None, period=1.0, identity=None, log=None):
        self.sentences = list(sentences if sentences is not None else replay_sentences())
        self.identity = list(identity or DEFAULT_IDENTITY)
        self.sending = True             # False: no sentences unasked (the bus went quiet)
        self.answering = True           # False: identification requests stay unanswered
        self.requests = []              # (monotonic time, raw line with its end) received
        self.sent = []                  # (monotonic time, sentence bytes)
        self._next = 0
        self._log = log
        self._lock = threading.Lock()
        self._buf = bytearray()
        self.line = PtyLine(master_fd, self._received, name="squarellsim")
        self._job = None
        self.period = period

    def start(self):
        if self.period:
            self._job = self.line.every(self.period, self._tick)
        self.line.start()
        return self

    def stop(self):
        self.line.stop()

    def send(self, text, timeout=1.0):
        """Send one sentence now (CR LF added when missing)."""
        data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
        if not data.endswith(b"\r\n"):
            data += b"\r\n"
        with self._lock:
            self.sent.append((time.monotonic(), data))
        self.line.write(data, timeout)
        if self._log:
            self._log("sent %r" % data)

    def send_raw(self, data, timeout=1.0):
        """Put arbitrary bytes on the line (garbage, half sentences, noise)."""
        return self.line.write(bytes(data), timeout)

    def id_requests(self):
        """Times of the identification requests received (the exact line "FMS2,1" CR LF)."""
        with self._lock:
            return [t for t, line in self.requests if line == ID_REQUEST + b"\r\n"]

    def _tick(self):
        if not self.sending or not self.sentences:
            return
        with self._lock:
            text = self.sentences[self._next % len(self.sentences)]
            self._next += 1
        self.send(text, timeout=0.5)

    def _received(self, data):
        self._buf += data
        while True:
            end = self._buf.find(b"\n")
            if end < 0:
                del self._buf[:max(0, len(self._buf) - 256)]
                return
            raw = bytes(self._buf[:end + 1])
            del self._buf[:end + 1]
            with self._lock:
                self.requests.append((time.monotonic(), raw))
            if self._log:
                self._log("received %r" % raw)
            # Bytes of another protocol may precede the request on a shared line.
            if raw.rstrip(b"\r\n").endswith(ID_REQUEST) and self.answering:
                self.send(sentence("FMS2", self.identity), timeout=0.5)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Simulated squarell FMS adapter on a pty.")
    where = ap.add_mutually_exclusive_group(required=True)
    where.add_argument("--pty", action="store_true", help="create a pty and print its slave path")
    where.add_argument("--fd", type=int, help="serve this inherited pty master descriptor")
    ap.add_argument("--file", default=REPLAY_FILE,
                    help="replay the lines beginning with '$' of this file")
    ap.add_argument("--sentence", action="append", default=[], metavar="TEXT",
                    help="send this sentence instead of the replay (repeatable)")
    ap.add_argument("--period", type=float, default=1.0,
                    help="seconds between unasked sentences (0: none)")
    ap.add_argument("--vin", help="identification sent in the $FMS2 answer")
    ap.add_argument("--no-id", action="store_true", help="never answer identification requests")
    ap.add_argument("--silent-after", type=float, metavar="SECONDS",
                    help="stop sending and answering after this many seconds")
    ap.add_argument("-v", "--verbose", action="store_true", help="log what passes the line")
    args = ap.parse_args(argv)

    log = (lambda text: print("squarellsim: " + text, file=sys.stderr, flush=True)) \
        if args.verbose else None
    if args.pty:
        master, path, _slave = open_pty()
        print(path, flush=True)
    else:
        master = args.fd
    sentences = args.sentence or replay_sentences(args.file)
    sim = SquarellSim(master, sentences=sentences, period=args.period, log=log)
    if args.vin:
        sim.identity[0] = args.vin
    sim.answering = not args.no_id
    sim.start()

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    if args.silent_after is not None:
        stop.wait(args.silent_after)
        sim.sending = sim.answering = False
    stop.wait()
    sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
