"""sentrad reading a GPS receiver on a pty: cutting, overflow and the class FIFOs."""
import socket
import syslog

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
    held = b"$GPGGA,123"            # never ends: stays in the buffer
    receiver.send(p, held)
    rest = (RMC + GGA)[:120]        # one read that does not fit any more
    receiver.send(p, rest)
    sandbox.wait_log("Not enough space in buffer, need 120, got 118", priority=syslog.LOG_WARNING)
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
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(str(sandbox.host_path("/var/spool/gpio_admin.sock")))
        s.settimeout(5)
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
    wait_for(lambda: sandbox.exists("/var/spool/gpio_admin.sock"), what="the admin socket")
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
