"""sentrad reading a GPS receiver on a pty: cutting, overflow and the class FIFOs."""
import re
import syslog
import time
from pathlib import Path

import pytest

from sandbox import wait_for
from gps_rig import Fifos, capture, gps_config, nmea_class, start_sentrad, ubx_frame

GGA = b"$GNGGA,204221.00,4624.27601,N,11701.24518,W,1,06,1.36,286.2,M,-18.2,M,,*77\r\n"
RMC = b"$GNRMC,204221.00,A,4624.27601,N,11701.24518,W,0.045,,240324,,,A*73\r\n"
VTG = b"$GNVTG,,T,,M,0.045,N,0.083,K,A*37\r\n"
ACK = ubx_frame(0x05, 0x01, b"\x06\x00")


@pytest.fixture
def fifos(sandbox):
    f = None

    def open_fifos():
        nonlocal f
        f = Fifos(sandbox)
        return f

    yield open_fifos
    if f:
        f.close()


def test_real_receiver_log_reaches_every_class_fifo(sandbox, receiver, fifos):
    start_sentrad(sandbox, gps_config(receiver.path))
    f = fifos()
    stream = capture("nl2008u.log")
    lines = stream.splitlines(keepends=True)
    noise = [l for l in lines if not l.startswith(b"$G")]
    assert noise == [b"# Started driving\n", b"# Stopped car\n"]   # comments inside the capture
    expected = {name: b"" for name in f.fds}
    for line in lines:
        kind = nmea_class(line)
        expected[kind] += line
        if kind != "gp_other":
            expected["gpsd"] += line
    receiver.replay(stream)
    got = f.wait(expected)
    for name in expected:
        assert got[name] == expected[name], name
    assert expected["gp_other"] and expected["gpgga"] and expected["gprmc"]


def test_pieces_of_the_stream_find_their_class(sandbox, receiver, fifos):
    """A sentence over three reads, noise before a sentence, a UBX frame and a sentence in
    one read: each whole message reaches its own class."""
    p = start_sentrad(sandbox, gps_config(receiver.path))
    f = fifos()
    receiver.send(p, RMC[:5])
    receiver.send(p, RMC[5:40])
    receiver.send(p, RMC[40:])
    receiver.send(p, b"\x01\x02" + GGA)
    receiver.send(p, ACK + VTG)
    got = f.wait({"gprmc": RMC, "gpgga": GGA, "ubx": ACK, "gp_other": b"\x01\x02" + VTG,
                  "gpsd": RMC + GGA})
    assert got["gprmc"] == RMC
    assert got["gpgga"] == GGA
    assert got["gpsd"] == RMC + GGA
    assert got["ubx"] == ACK
    assert got["gp_other"] == b"\x01\x02" + VTG


def test_overflow_sends_the_held_bytes_on_first(sandbox, receiver, fifos):
    p = start_sentrad(sandbox, gps_config(receiver.path, "gps_bufsize = 128\n"))
    sandbox.wait_log("GPS Buffer size: 128", priority=syslog.LOG_DEBUG)
    f = fifos()
    held = b"$GPGGA,123" + b"x" * 118   # never ends: fills the whole buffer
    receiver.send(p, held[:120])
    receiver.send(p, held[120:])
    receiver.send(p, RMC)               # a read that finds no room at all
    sandbox.wait_log(f"Not enough space in buffer, need {len(RMC)}, got 0", priority=syslog.LOG_WARNING)
    got = f.wait({"gpgga": held, "gprmc": RMC})
    assert got["gpgga"] == held     # the held bytes, as they were
    assert got["gprmc"] == RMC      # cutting goes on with the new bytes


def test_receiver_that_cannot_be_opened_is_logged_once(sandbox, receiver):
    start_sentrad(sandbox, gps_config("/dev/ttyGPSmissing"))
    assert sandbox.count_logs("Opening GPS device file /dev/ttyGPSmissing failed",
                              priority=syslog.LOG_ERR) == 1
    assert sandbox.count_logs("Opening GPS receiver failed", priority=syslog.LOG_ERR) == 1
    assert not sandbox.exists("/var/gps/gpgga.fifo")


def test_unknown_baud_rate_falls_back_to_9600(sandbox, receiver, fifos):
    p = start_sentrad(sandbox, gps_config(receiver.path).replace("9600", "12345"))
    assert sandbox.count_logs("No baudrate defined, using 9600", priority=syslog.LOG_ERR) == 1
    f = fifos()
    receiver.send(p, GGA)
    assert f.wait({"gpgga": GGA})["gpgga"] == GGA


def admin(sandbox, line: bytes, reply_length: int) -> bytes:
    with sandbox.admin_client() as s:
        s.sendall(line)
        reply = b""
        while len(reply) < reply_length:
            chunk = s.recv(256)
            if not chunk:
                break
            reply += chunk
        return reply


def test_gps_command_stops_and_restarts_reading(sandbox, receiver, fifos):
    p = start_sentrad(sandbox, gps_config(receiver.path))
    prefix = b"GPS message processing \0"
    for line, text in [(b"gps off\n", b"stopped\n"), (b"gps", b"is off\n"),
                       (b"gps off", b"already stopped\n")]:
        assert admin(sandbox, line, len(prefix + text)) == prefix + text
    f = fifos()
    receiver.write(GGA)           # nobody reads it while stopped...
    wait_for(lambda: receiver.waiting() == len(GGA), what="GGA queued on the pty")
    queue = b"Buflen = 0\nQueue len = 0\n"
    assert admin(sandbox, b"gps_queue", len(queue)) == queue
    assert receiver.waiting() == len(GGA)  # ...though the loop has served a command since
    assert admin(sandbox, b"gps on", len(prefix) + 8) == prefix + b"started\n"
    receiver.settled()
    assert f.wait({"gpgga": GGA})["gpgga"] == GGA
    assert admin(sandbox, b"gps_queue", len(queue)) == queue
    assert p.alive()


def ubx_frames(stream: bytes) -> list:
    """The UBX frames of a stream with valid checksums, in order (a scan for the sync
    bytes; bytes between frames are skipped)."""
    frames, pos = [], 0
    while True:
        pos = stream.find(b"\xb5\x62", pos)
        if pos < 0 or pos + 6 > len(stream):
            return frames
        frame = stream[pos:pos + 8 + int.from_bytes(stream[pos + 4:pos + 6], "little")]
        body = frame[2:-2]
        a = b = 0
        for byte in body:
            a = (a + byte) & 0xFF
            b = (b + a) & 0xFF
        if len(frame) >= 8 and frame[-2:] == bytes([a, b]):
            frames.append(frame)
            pos += len(frame)
        else:
            pos += 1


@pytest.mark.parametrize("bufsize", [None, 572, 2048])
def test_every_frame_up_to_the_capacity_reaches_the_ubx_fifo_whole(sandbox, receiver, fifos, bufsize):
    """A dead-reckoning u-blox M8 sends ESF-RAW frames of 572 bytes among smaller ones: each
    frame that fits the buffer reaches the ubx FIFO whole, however the reads fall, also
    one exactly as long as the buffer. (Frames longer than the buffer cannot be cut out
    whole and pass on in pieces.)"""
    stream = capture("ublox-neo-m8u.log")
    frames = ubx_frames(stream)
    capacity = bufsize or 512
    fitting = [fr for fr in frames if len(fr) <= capacity]
    assert len(frames) == 112 and sum(len(fr) > 392 for fr in frames) == 29
    p = start_sentrad(sandbox, gps_config(receiver.path, f"gps_bufsize = {bufsize}\n" if bufsize else ""))
    f = fifos()
    receiver.replay(stream)
    receiver.settled()
    # Every byte of the ubx FIFO is in one whole message; waits until all fitting frames came.
    wait_for(lambda: len(ubx_frames(f.poll()["ubx"])) >= len(fitting) or not p.alive(),
             timeout=10, what="the frames in the ubx FIFO")
    got = f.poll()["ubx"]
    whole = ubx_frames(got)
    assert [fr for fr in whole if len(fr) <= capacity] == fitting
    if capacity >= 572:
        assert got == b"".join(frames)     # nothing but whole frames
    overflows = sandbox.count_logs(re.compile("Not enough space in buffer"))
    assert overflows == 0 if capacity >= 572 else overflows >= 29


def gps_queue(sandbox) -> bytes:
    """The reply to "gps_queue" (one write of the daemon, so one read)."""
    with sandbox.admin_client() as s:
        s.sendall(b"gps_queue")
        return s.recv(256)


def vmrss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_a_line_writing_dollars_without_end_keeps_memory_bounded(sandbox, receiver, fifos):
    """A receiver gone wild writes "$" as fast as the line takes it: the queue stops at its
    limit, the daemon's memory stays put, the loss is logged once a drain and counted, and
    the stream goes on once the line calms down."""
    p = start_sentrad(sandbox, gps_config(receiver.path, "gps_queue_limit = 262144\n"))
    f = fifos()
    base = peak = vmrss_kib(p.pid)
    bound = base + 16 * 1024
    chunk = b"$" * 65536
    start = time.monotonic()
    while time.monotonic() - start < 2.0 and peak <= bound:
        receiver.write(chunk)
        peak = max(peak, vmrss_kib(p.pid))
    assert peak <= bound, f"VmRSS grew from {base} to {peak} kB"
    line = sandbox.wait_log(re.compile(r"GPS queue full \(262144 bytes\), \d+ messages dropped"),
                            priority=syslog.LOG_WARNING)
    assert int(line.text.split(", ")[1].split()[0]) > 0
    receiver.settled()
    # Once a drain has emptied the queue, a sentence finds room again.
    wait_for(lambda: b"Queue len = 0\n" in gps_queue(sandbox), what="an empty queue")
    receiver.write(b"\r\n" + GGA)
    assert f.wait({"gpgga": GGA})["gpgga"].endswith(GGA)
    reply = gps_queue(sandbox)
    assert re.fullmatch(rb"Buflen = \d+\nQueue len = \d+\nDropped = [1-9]\d*\n", reply), reply
    assert p.alive()
