"""The modem simulator itself, driven over its pty as a program would: each command of its table
answers as a modem does, per make, and its faults do what they say."""
import os
import select
import sys
import time
import tty
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "sim" / "modem"))
from modemsim import ModemSim  # noqa: E402


@pytest.fixture
def line():
    opened = []

    def make(**kw):
        master, slave = os.openpty()
        tty.setraw(slave)
        sim = ModemSim(master, **kw).start()
        opened.append((sim, master, slave))
        return sim, slave
    yield make
    for sim, master, slave in opened:
        sim.stop()
        os.close(slave)
        os.close(master)


def ask(slave: int, command: bytes, quiet=0.2) -> bytes:
    """Writes command and reads until the modem has been silent for `quiet` seconds."""
    os.write(slave, command)
    got = b""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        ready, _, _ = select.select([slave], [], [], quiet)
        if not ready:
            break
        got += os.read(slave, 4096)
    return got


OK = b"\r\nOK\r\n"


@pytest.mark.parametrize("make, command, answer", [
    ("sierra", b"AT\r", OK),
    ("sierra", b"at+cgmi\r", b"\r\nSierra Wireless, Incorporated\r\n" + OK),
    ("ublox", b"at+cgmi\r", b"\r\nu-blox\r\n" + OK),
    ("huawei", b"AT+CGMI\r", b"\r\nhuawei\r\n" + OK),
    ("sierra", b"at+cpin?\r", b"\r\n+CPIN: READY\r\n" + OK),
    ("sierra", b"at+cimi\r", b"\r\n228011234567890\r\n" + OK),
    ("sierra", b"at+creg?\r", b"\r\n+CREG: 0,1\r\n" + OK),
    ("sierra", b"at+cops?\r", b'\r\n+COPS: 0,0,"Swisscom",2\r\n' + OK),
    ("sierra", b"at+cops=0\r", OK),
    ("sierra", b"at+cpms?\r", b'\r\n+CPMS: "SM",0,30,"SM",0,30,"SM",0,30\r\n' + OK),
    ("sierra", b"at!selrat?\r", b"\r\n!SELRAT: 00, Automatic\r\n" + OK),
    ("sierra", b"at!selrat=2\r", OK),
    ("huawei", b"at!selrat?\r", b"\r\nERROR\r\n"),
    ("sierra", b"at!scact?\r", b"\r\n!SCACT: 1,0\r\n" + OK),
    ("huawei", b"at^syscfgex?\r", b'\r\n^SYSCFGEX: "00",3FFFFFFF,1,2,7FFFFFFFFFFFFFFF\r\n' + OK),
    ("huawei", b'at^syscfgex="02",3FFFFFFF,1,2,7FFFFFFFFFFFFFFF,,\r', OK),
    ("sierra", b"at^syscfgex?\r", b"\r\nERROR\r\n"),
    ("sierra", b"at+cmgl=\"all\"\r", b"\r\n+CMS ERROR: 302\r\n"),  # PDU mode after power-on
    ("sierra", b"at+frobnicate\r", b"\r\nERROR\r\n"),
])
def test_commands_answer_per_make(line, make, command, answer):
    sim, slave = line(make=make)
    assert ask(slave, command) == command + answer
    assert sim.commands() == [command[:-1].decode()]


def test_sim_pin_and_echo(line):
    sim, slave = line(pin="1234")
    assert ask(slave, b"ate0\r") == b"ate0\r" + OK
    assert ask(slave, b"at+cpin?\r") == b"\r\n+CPIN: SIM PIN\r\n" + OK
    assert ask(slave, b"at+cimi\r") == b"\r\n+CME ERROR: 11\r\n"
    assert ask(slave, b'at+cpin="0000"\r') == b"\r\n+CME ERROR: 16\r\n"
    assert ask(slave, b'at+cpin="1234"\r') == OK
    assert ask(slave, b"at+cpin?\r") == b"\r\n+CPIN: READY\r\n" + OK


def test_text_messages_listed_deleted_and_sent(line):
    sim, slave = line()
    sim.store("+41791112233", "hello")
    sim.store("+41794445566", "two\r\nlines")
    ask(slave, b"ate0\r")
    assert ask(slave, b"at+cmgf=1\r") == OK
    assert ask(slave, b'at+cmgl="all"\r') == (
        b'\r\n+CMGL: 1,"REC UNREAD","+41791112233",,"26/12/13,05:00:00+04"\r\nhello'
        b'\r\n+CMGL: 2,"REC UNREAD","+41794445566",,"26/12/13,05:00:00+04"\r\ntwo\r\nlines\r\n' + OK)
    assert ask(slave, b'at+cmgl="REC UNREAD"\r') == b"\r\n" + OK  # all read now
    assert ask(slave, b"at+cmgd=1,0\r") == OK
    assert ask(slave, b"at+cmgd=1,0\r") == b"\r\n+CMS ERROR: 321\r\n"
    assert list(sim.messages) == [2]
    assert ask(slave, b'at+cmgs="+41791112233"\r') == b"\r\n> "
    assert ask(slave, b"line 1\r") == b"\r\n> "
    assert ask(slave, b"line 2\x1a\r") == b"\r\n+CMGS: 1\r\n" + OK
    assert sim.sent == [("+41791112233", "line 1\rline 2")]
    assert ask(slave, b'at+cmgs="+41791112233"\r') == b"\r\n> "
    assert ask(slave, b"never\x1b") == OK  # ESC cancels
    sim.refused.add("+41790000000")
    assert ask(slave, b'at+cmgs="+41790000000"\r') == b"\r\n+CMS ERROR: 500\r\n"
    assert len(sim.sent) == 1


def test_faults_on_request(line):
    sim, slave = line()
    ask(slave, b"ate0\r")
    sim.fault("at+cgmi", "silent", count=1)
    assert ask(slave, b"at+cgmi\r") == b""
    assert ask(slave, b"at+cgmi\r").endswith(OK)  # the count is used up
    sim.fault("at+creg", "error")
    assert ask(slave, b"at+creg?\r") == b"\r\nERROR\r\n"
    assert ask(slave, b"at+creg?\r") == b"\r\nERROR\r\n"
    sim.fault("at", "garbage", count=1, exact=True)
    noise = ask(slave, b"at\r")
    assert noise and b"OK" not in noise and b"ERROR" not in noise
    assert ask(slave, b"at+cops?\r").endswith(OK)  # exact: other commands are not affected
    sim.fault("at+cimi", "slow", count=1, delay=1.0)
    started = time.monotonic()
    assert ask(slave, b"at+cimi\r", quiet=1.5).endswith(OK)
    assert time.monotonic() - started > 0.9
    assert sim.received.count(b"\r") == 8
