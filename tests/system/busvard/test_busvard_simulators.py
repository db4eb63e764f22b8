"""The adapter simulators themselves, checked against the adapters' documented examples, so
that the busvard tests built on them compare with the adapters and not with a mistake."""

import os
import select
import time
import tty

import pytest

from busvard_rig import squarellsim, vimcomsim
from ptyline import open_pty


@pytest.fixture
def line():
    """(master, host end of the slave) of a fresh pty; both closed afterwards."""
    master, path, slave = open_pty()
    host = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(host)
    yield master, host
    for fd in (host, slave, master):
        os.close(fd)


def read_for(fd, seconds, until=None):
    """What arrives within `seconds`; returns early once `until` bytes ends the data."""
    out, end = b"", time.monotonic() + seconds
    while time.monotonic() < end and not (until and out.endswith(until)):
        if select.select([fd], [], [], 0.02)[0]:
            out += os.read(fd, 4096)
    return out


@pytest.mark.parametrize("name,value,wire", [
    ("time", "08:00:18", b"\x02170800120D\x03"),
    ("speed", 50.5, b"\x021419404D\x03"),        # 0x1940 / 128
    ("rpm", 750, b"\x02150BB8A6\x03"),            # 0x0BB8 / 4
    ("buttons", 0x8100, b"\x0216810097\x03"),     # SKIP DOWN, VOLUME
    ("date", "05.03.2009", b"\x021A0503140901\x03"),
    ("mileage", -1.0, b"\x0219FFFFFF9C7A\x03"),   # signed, km * 100
    ("ignition", 4, b"\x02100414\x03"),
])
def test_vimcom_answers_in_the_documented_frames(line, name, value, wire):
    master, host = line
    sim = vimcomsim.VimcomSim(master, values={name: value}).start()
    try:
        os.write(host, vimcomsim.request_frame(vimcomsim.CODES[name]))
        assert read_for(host, 1.0, until=b"\x03") == wire
    finally:
        sim.stop()


def test_vimcom_requests_unknown_codes_noise_and_silence(line):
    master, host = line
    sim = vimcomsim.VimcomSim(master).start()
    try:
        assert vimcomsim.request_frame(0x13) == b"\x02011312\x03"   # the identification request
        sim.unavailable("rpm")
        os.write(host, b"FMS2,1\r\n\x02011400\x03" + vimcomsim.request_frame(0x15))
        os.write(host, vimcomsim.request_frame(0x42))
        assert read_for(host, 1.0, until=b"BD\x03") == b"\x02FF15EA\x03\x02FF42BD\x03"
        assert sim.requested() == [0x15, 0x42] and sim.bad_requests == 1
        sim.answering = False
        os.write(host, vimcomsim.request_frame(0x14))
        assert read_for(host, 0.15) == b""
    finally:
        sim.stop()


def test_squarell_replays_the_recording_and_answers_identification(line):
    master, host = line
    sim = squarellsim.SquarellSim(master, period=0.05).start()
    try:
        heard = read_for(host, 0.3)
        assert heard.startswith(b"$FMS1,0,3,1.15,0,") and b"\r\n$FMS4,0,0,4265," in heard
        assert b"$FMS8," in heard
        sim.sending = False
        read_for(host, 0.1)
        os.write(host, b"FMS2,1\r\n")
        assert read_for(host, 1.0, until=b"\n") == b"$FMS2,YS2R4X20005399401,RB-123-X,2016,2,2,18,32,54,0,-3\r\n"
        assert len(sim.id_requests()) == 1
    finally:
        sim.stop()
