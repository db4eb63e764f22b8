"""What a serial line and the peers can do to busvard: garbage, half frames, megabytes of
noise, peers that vanish. The daemon must neither end nor stall nor grow: afterwards it
still delivers the adapter's newest values."""

import random
import time

import pytest

from busvard_rig import (SilentTcpPeer, TcpPeer, UdpPeer, canbus_conf, gaps, host_pid_of,
                         rss_kib, sent_speeds, speed_text, unread, vimcomsim, wait_until)

VIMCOM_JUNK = [
    b"no frame start here, only text and line ends\r\n" * 8,  # > 200 bytes without STX
    b"\x021419",                                 # half a frame; the next frame completes it
    b"\x02\x03",                                 # empty frame
    b"\x02170800120E\x03",                       # checksum off by one
    vimcomsim.frame([0x42, 0x01, 0x02]),          # well-formed, unknown code
    b"\x02ZZ\x03", b"\x0214194\x03",              # not hexadecimal; odd length
    b"\x0200\x03",                               # checksum only
    b"\x03\x03\x02\x02\x02",                     # stray ETX, repeated STX
    bytes(range(256)) * 4,                       # every byte value
]

SQUARELL_JUNK = [
    b"no sentence start here \r\n" * 20,          # > 400 bytes without "$"
    b"$FMS1,1,2,3",                              # half a sentence; the next one completes it
    b"$\r", b"$,,,,\r\n", b"$FMS3,a,b\r\n",
    b"$FMS1" + b"," * 300 + b"\r\n",
    b"$FMS4," + b" ,\t," * 50 + b"\r\n",
    b"\x00\xff\x80$FMS2,\xff\xfe\r\n",
    bytes(range(256)) * 4,
]


def start_line(kind, adapter, start_busvard, admin, value):
    """An adapter reporting `value` for speed, busvard forwarding speed every second; waits
    for the first command. Returns (simulator, busvard's process, the line's tty)."""
    if kind == "vimcom":
        sim, line = adapter("vimcom", values={"speed": value})
        sim.push("speed", 0.3)
        expect = "gptxt CAN,speed," + speed_text(value)
    else:
        sim, line = adapter("squarell", period=0.3,
                            sentences=["$FMS1,100,3,1.15,%g" % value])
        expect = "gptxt CAN,speed,%g" % value
    proc = start_busvard(canbus_conf("%s,%s,9600" % (kind, line), "messages = SPEED:1",
                                     "nmea = CAN,%attr,%value"))
    admin.wait_commands(expect, 1, timeout=6)
    return sim, proc, line


def new_value(kind, sim, value):
    if kind == "vimcom":
        sim.set("speed", value)
        return "gptxt CAN,speed," + speed_text(value)
    sim.sentences = ["$FMS1,100,3,1.15,%g" % value]
    return "gptxt CAN,speed,%g" % value


@pytest.mark.parametrize("kind,junk", [("vimcom", VIMCOM_JUNK), ("squarell", SQUARELL_JUNK)])
def test_garbage_and_half_frames_leave_the_daemon_delivering(
        kind, junk, adapter, admin, start_busvard):
    sim, _, line = start_line(kind, adapter, start_busvard, admin, 50.5)
    for piece in junk:   # each piece read on its own
        sim.send_raw(piece)
        wait_until(lambda: unread(line) == 0, timeout=5, what="busvard to read the piece")
    expect = new_value(kind, sim, 77)
    admin.wait_commands(expect, 1, timeout=6)


@pytest.mark.parametrize("kind", ["vimcom", "squarell"])
def test_ten_megabytes_of_noise_neither_stall_nor_grow_the_daemon(
        kind, adapter, admin, start_busvard):
    sim, proc, _ = start_line(kind, adapter, start_busvard, admin, 50.5)
    proc = host_pid_of(proc)
    before = rss_kib(proc)
    noise = random.Random(8).randbytes(10 * 1024 * 1024)
    began = time.monotonic()
    written = sim.send_raw(noise, timeout=20)
    assert written == len(noise), "busvard stopped reading after %d bytes" % written
    expect = new_value(kind, sim, 88)
    admin.wait_commands(expect, 1, timeout=8)
    grown = rss_kib(proc) - before
    # The receive buffer is cut back; 10 MB must not stay in memory.
    assert grown < 4096, "RSS grew by %d KiB over %.1f s of noise" % (grown, time.monotonic() - began)


def test_peers_that_go_away_do_not_end_the_daemon(sandbox, adapter, admin, start_busvard):
    sim, line = adapter("vimcom")
    sim.ramp("speed", 1.0)
    sim.push("speed", 0.25)
    gone = TcpPeer(sandbox, close_at_once=True)       # accepts, then resets the connection
    udp = UdpPeer(sandbox)
    refused = UdpPeer(sandbox)
    refused.close()                                    # nobody listens on that port any more
    admin.close_after = 3                              # sentrad's socket goes away after 3
    start_busvard(canbus_conf(
        "vimcom,%s,9600" % line, "messages = SPEED:1", "nmea = CAN,%attr,%value",
        "tcp_copier = 0,127.0.0.1:%d" % gone.port,
        "udp_copier = 0,127.0.0.1:%d" % refused.port,
        "udp_copier = 0,127.0.0.1:%d" % udp.port))

    wait_until(lambda: gone.reset_at, timeout=5, what="the TCP copier connection")
    # The next frames are written into the reset connection. Values still reach sentrad
    # after that ...
    cmds = admin.wait_commands("gptxt CAN,speed,", 3, timeout=6)
    assert cmds[-1].when > gone.reset_at + 1.0 and len({c.text for c in cmds}) == 3
    # ... and after sentrad's socket went away too (busvard writes its next command into the
    # closed connection and connects anew), the adapter's frames still reach the UDP peer.
    wait_until(lambda: admin.connections >= 2, timeout=5, what="busvard to connect again")
    count = len(udp.datagrams)
    wait_until(lambda: len(udp.datagrams) >= count + 3, timeout=5,
               what="frames after the administration socket closed")
    assert udp.datagrams[-1][0] in [frame for _, frame in sim.sent[-3:]]


def test_a_copier_peer_that_never_answers_stalls_nothing(sandbox, adapter, admin, start_busvard):
    # Ten speed frames a second. Every one of them finds the first copier unconnected, so
    # each is a reason to try its peer again; that peer never answers a connection request.
    sim, line = adapter("vimcom")
    sim.ramp("speed", 1.0)
    sim.push("speed", 0.1)
    silent, healthy = SilentTcpPeer(sandbox), TcpPeer(sandbox)
    try:
        start_busvard(canbus_conf(
            "vimcom,%s,9600" % line, "messages = SPEED:1", "nmea = CAN,%attr,%value",
            "tcp_copier = 0,127.0.0.1:%d" % silent.port,
            "tcp_copier = 0,127.0.0.1:%d" % healthy.port))
        admin.wait_commands("gptxt CAN,speed,", 1, timeout=5)
        began, frames_before = time.monotonic(), healthy.stream.count(b"\x03")
        # The once-a-second commands keep their pace, with a value that is still fresh ...
        recent = wait_until(lambda: (lambda cs: cs if len(cs) >= 5 else None)(
            [c for c in admin.commands("gptxt CAN,speed,") if c.when >= began]),
            timeout=9, what="five commands")
        assert all(g <= 1.7 for g in gaps(recent)), gaps(recent)
        newest = [text for when, text in sent_speeds(sim) if when < recent[-1].when][-15:]
        assert recent[-1].text[len("gptxt CAN,speed,"):] in newest, (recent[-1], newest)
        # ... and the other copier gets the frames as they come, not one a second.
        assert healthy.stream.count(b"\x03") - frames_before >= 20
        assert healthy.accepted == 1
    finally:
        silent.close()
        healthy.close()
