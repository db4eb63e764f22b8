"""A real receiver stream with the daemon's own $GPTXT sentences injected while it is read: a
client of a TCP server output gets every sentence whole, with a valid checksum, in order.

The capture comes from a boat's chartplotter: besides "$GP" sentences it sends depth,
heading, wind and transducer sentences of other talkers ("$SDHDG", "$WIMWV", "$IIXDR").
Sentences of the stream are cut at ever other places, and a "gptxt" command is done while the
daemon holds only the first part of one.
"""
import fcntl
import os
import re
import socket
import struct
import termios
import threading
import time
from functools import reduce
from pathlib import Path

from sandbox import wait_for

CAPTURE = Path(__file__).resolve().parents[4] / "sim" / "data" / "receivers" / "bundg_zeus_9.log"
LINE = re.compile(rb"\$([^$*\r\n]*)\*([0-9A-Fa-f]{2})")


def capture() -> bytes:
    """The capture without its leading '#' comment lines."""
    data = CAPTURE.read_bytes()
    pos = 0
    while data[pos:pos + 1] == b"#":
        pos = data.index(b"\n", pos) + 1
    return data[pos:]


def line_starts(stream: bytes):
    pos = 0
    while pos < len(stream):
        yield pos
        pos = stream.index(b"\n", pos) + 1


def waiting(slave: int) -> int:
    return struct.unpack("i", fcntl.ioctl(slave, termios.FIONREAD, b"\0" * 4))[0]


def inject(inband, text: bytes):
    """"gptxt" with `text`; returns once the daemon has queued the sentence: it keeps a
    client's connection until the command is done, and then closes it."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        c.connect(str(inband.sb.host_path("/var/spool/gpio_admin.sock")))
        c.sendall(b"gptxt " + text)
        c.shutdown(socket.SHUT_WR)
        c.settimeout(5)
        assert c.recv(16) == b""


def checked(line: bytes) -> bool:
    m = LINE.fullmatch(line)
    return bool(m) and reduce(lambda a, b: a ^ b, m.group(1), 0) == int(m.group(2), 16)


def test_injected_text_never_splits_a_receiver_sentence(sandbox, inband):
    stream = capture()
    sentences = stream.split(b"\r\n")
    assert sentences.pop() == b""
    assert all(checked(s) for s in sentences)          # the capture itself is clean
    assert sum(s.startswith(b"$SD") for s in sentences) > 1000

    port = inband.free_port()
    inband.start(f"tcp_server = 0,127.0.0.1:{port}\n")
    client = inband.client(port)
    client.settimeout(0.2)
    got = bytearray()

    def ready():
        # The accepted client sees what the next drain sends.
        inband.admin("gptxt READY")
        deadline = time.monotonic() + 1.5
        while b"READY" not in got and time.monotonic() < deadline:
            try:
                got.extend(client.recv(65536))
            except socket.timeout:
                pass
        return b"READY" in got

    wait_for(ready, timeout=10, what="the client to be served")
    del got[:]

    stop = threading.Event()

    def read():
        while not stop.is_set():
            try:
                chunk = client.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return
            got.extend(chunk)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    slave = os.open(inband.device, os.O_RDWR | os.O_NOCTTY)    # only to look at its queue
    injected = []
    try:
        # Every 200th sentence of another talker than "$G" is cut at a different place;
        # once the daemon has read the first part, text is injected, and the next part
        # waits until the daemon has queued it. The rest of the stream goes as fast as the
        # pty takes it.
        pos = 0
        others = [start for start in line_starts(stream) if stream[start:start + 2] != b"$G"]
        for n, start in enumerate(others):
            if n % 200 != 100:
                continue
            line = stream[start:stream.index(b"\n", start) + 1]
            cut = start + 1 + n % (len(line) - 1)
            inband.receive(stream[pos:cut])
            pos = cut
            wait_for(lambda: waiting(slave) == 0, what="the daemon to read the pty")
            text = b"CAN,speed,%d" % n
            inject(inband, text)
            injected.append(text)
        inband.receive(stream[pos:])
        last = b"\r\n" + sentences[-1] + b"\r\n"
        wait_for(lambda: got.endswith(last), timeout=20, what="the whole stream at the client")
    finally:
        stop.set()
        reader.join()
        os.close(slave)
    assert len(injected) > 10

    lines = bytes(got).split(b"\r\n")
    assert lines.pop() == b""
    broken = [line for line in lines if not checked(line)]
    assert broken == [], broken[:5]
    own = [line for line in lines if line.startswith(b"$GPTXT,")]
    assert [line[7:line.index(b"*")] for line in own] == injected
    assert [line for line in lines if not line.startswith(b"$GPTXT,")] == sentences
