"""busvard's outputs seen from its peers: "gptxt" commands on sentrad's administration socket
(per-attribute intervals, the newest value, repetition when the adapter goes quiet,
templates) and raw adapter frames on TCP and UDP copier peers."""

import re
import socket
import threading
import time

from busvard_rig import (TcpPeer, UdpPeer, canbus_conf, gaps, rpm_text, sent_speeds, speed_text,
                         unread, vimcomsim, wait_until)

SPEED, RPM, FUEL = (vimcomsim.CODES[n] for n in ("speed", "rpm", "fuel"))


def test_speed_every_interval_with_newest_value_and_repeated_when_adapter_stops(
        sandbox, adapter, admin, start_busvard):
    # The adapter reports speed every second on its own (and answers the polls); the
    # vehicle accelerates by 1 km/h per report, so every report is a new value.
    sim, line = adapter("vimcom")
    sim.ramp("speed", 1.0)
    sim.push("speed", 1.0, first=0.3)
    sim.push("fuel", 1.0, first=0.5)
    start_busvard(canbus_conf(
        "vimcom,%s,9600" % line,
        "polling = 2",
        "messages = SPEED:5,RPM",       # RPM takes the default in force: 2 s
        "messages = FUEL:0",            # known, but neither polled nor forwarded
        "polling = 1",                  # too late for RPM
        "nmea = CAN,%attr,%value"))

    answered = admin.wait_commands("gptxt CAN,speed,", 2, timeout=14)
    for cmd in answered:
        # The newest value when the command left; a report (and a poll answer sent at the
        # same moment) may still be in flight.
        before = [text for when, text in sent_speeds(sim) if when < cmd.when]
        assert cmd.text[len("gptxt CAN,speed,"):] in before[-3:], (cmd, before[-4:])
    assert answered[0].text != answered[1].text

    sim.answering = False
    # An answer the line thread was writing when it was told to stop is complete, and
    # busvard has read every byte the adapter sent: the last speed on the line is final.
    sim.line.sync()
    wait_until(lambda: unread(line) == 0, timeout=5, what="busvard to read the adapter's last frame")
    stopped = time.monotonic()
    last = sent_speeds(sim)[-1][1]
    after_stop = lambda: [c for c in admin.commands("gptxt CAN,speed,") if c.when > stopped + 0.5]
    repeated = wait_until(lambda: after_stop()[1:] and after_stop(), timeout=13,
                          what="two repetitions after the adapter went quiet")
    assert [c.text for c in repeated] == ["gptxt CAN,speed," + last] * len(repeated)

    speeds = admin.commands("gptxt CAN,speed,")
    assert all(3.5 <= g <= 7.0 for g in gaps(speeds)), gaps(speeds)
    rpms = admin.commands("gptxt CAN,rpm,")
    assert [c.text for c in rpms] == ["gptxt CAN,rpm," + rpm_text(750)] * len(rpms)
    assert len(rpms) >= 6 and all(1.0 <= g <= 3.5 for g in gaps(rpms)), gaps(rpms)
    assert [c for c in rpms if c.when > stopped + 0.5][1:], "rpm not repeated after stop"
    assert not admin.commands("gptxt CAN,fuel"), "an interval of 0 must not be forwarded"
    assert set(c.text.split(",")[1] for c in admin.commands()) == {"speed", "rpm"}

    # Polling: RPM every 2 s, SPEED every 5 s, FUEL never; requests well-formed only.
    rpm_polls = [t for t, c in sim.requests if c == RPM]
    assert len(rpm_polls) >= 6 and all(1.0 <= b - a <= 3.5 for a, b in zip(rpm_polls, rpm_polls[1:]))
    assert sim.requested(SPEED) and not sim.requested(FUEL)
    assert sim.bad_requests == 0


def test_templates_and_several_outputs_each_on_its_own_connection(
        sandbox, adapter, admin, start_busvard):
    sim, line = adapter("vimcom")
    long_tail = "x" * 150                # longer than one read of sentrad's socket
    start_busvard(canbus_conf(
        "vimcom,%s,9600" % line,
        "polling = 1",
        "messages = SPEED, VIN",
        "nmea = CAN,%value;%attr",
        "nmea = TRK,v=%value",
        "nmea = X,%attr:%value/%attr:%value",
        "nmea = EMPTY",
        "nmea = CAN,%attr=%value",       # a name already used: one more output
        "nmea = LONG,%attr=%value," + long_tail))

    vin = vimcomsim.DEFAULT_VALUES["vin"]
    expected = {
        "gptxt CAN,50.5km/h;speed", "gptxt CAN,%s;vin" % vin,
        "gptxt TRK,v=50.5km/h", "gptxt TRK,v=%s" % vin,
        "gptxt X,speed:50.5km/h/%attr:%value", "gptxt X,vin:" + vin + "/%attr:%value",
        "gptxt EMPTY,",
        "gptxt CAN,speed=50.5km/h", "gptxt CAN,vin=%s" % vin,
        "gptxt LONG,speed=50.5km/h," + long_tail, "gptxt LONG,vin=" + vin + "," + long_tail,
    }
    wait_until(lambda: expected <= {c.text for c in admin.commands()}, timeout=8,
               what=lambda: "every output's commands; got %r" % sorted({c.text for c in admin.commands()}))
    assert {c.text for c in admin.commands()} == expected

    # Six outputs, six connections; each connection carries one template only.
    by_conn = {}
    for c in admin.commands():
        by_conn.setdefault(c.conn, set()).add(re.sub(r"speed|vin|50\.5km/h|" + vin, "_", c.text))
    assert len(by_conn) == 6 and all(len(shapes) == 1 for shapes in by_conn.values()), by_conn


def test_copiers_forward_every_raw_frame_to_tcp_and_udp_peers(
        sandbox, adapter, admin, start_busvard):
    sim, line = adapter("vimcom")
    sim.ramp("speed", 0.5)
    sim.unavailable("rpm")               # "data not available" frames are frames too
    tcp, udp = TcpPeer(sandbox), UdpPeer(sandbox)
    probe = sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    local_port = probe.getsockname()[1]
    probe.close()
    start_busvard(canbus_conf(
        "vimcom,%s,9600" % line,
        "messages = SPEED:1,RPM:0",
        "nmea = CAN,%attr,%value",
        "tcp_copier = 0,127.0.0.1:%d" % tcp.port,
        "udp_copier = 1,127.0.0.1:%d,127.0.0.1:%d" % (udp.port, local_port)))
    sim.push("speed", 0.3)
    sim.push("rpm", 0.3)

    wait_until(lambda: len(udp.datagrams) >= 8 and tcp.stream.count(b"\x03") >= 8,
               timeout=8, what="frames at both copier peers")
    # busvard has taken RPM frames by now (the copiers passed them on). Two speed commands
    # that leave after this point show a forwarding round that began after the RPM values
    # were known has gone out whole (one connection, in order): an RPM command, wrongly
    # forwarded, would have come with it.
    admin.wait_commands("gptxt CAN,speed,", len(admin.commands("gptxt CAN,speed,")) + 2, timeout=5)
    sent = [frame for _, frame in list(sim.sent)]
    # UDP: one datagram per frame, byte for byte, from the configured local address.
    assert all(data in sent for data, _ in udp.datagrams), udp.datagrams[:5]
    assert {addr for _, addr in udp.datagrams} == {("127.0.0.1", local_port)}
    assert vimcomsim.not_available_frame(RPM) in [d for d, _ in udp.datagrams]
    # TCP: the frames as one stream, in the order the adapter sent them.
    stream = bytes(tcp.stream)
    assert stream.startswith(b"\x02") and stream in b"".join(sent)
    assert tcp.accepted == 1
    # The interval-0 attribute reaches the copiers but not sentrad.
    assert admin.commands("gptxt CAN,speed,")
    assert {c.text.split(",")[1] for c in admin.commands()} == {"speed"}


# Adapter values and the text sentrad must receive for each: the adapter's units on the left,
# busvard's documented text forms on the right.
VALUE_TABLE = [
    ("ignition", 3, "2nd position"),
    ("gearshift", 255, "No gear"),
    ("illumination", 2, "driving lights"),
    ("vin", "WVWZZZ1JZXW000001", "WVWZZZ1JZXW000001"),
    ("speed", 50.5, "50.5km/h"),
    ("rpm", 750, "750RPM"),
    ("buttons", 0x8180, "SKIP DOWN; VOLUME; MENU BACK; "),
    ("time", "08:00:18", "08:00:18"),
    ("fuel", 42, "42L"),
    ("mileage", 123456.78, "123457km"),
    ("date", "05.03.2009", "05.03.209"),
]


def test_every_value_code_reaches_sentrad_in_its_text_form(
        sandbox, adapter, admin, start_busvard):
    # Lower-case hexadecimal answers, sent unasked; one "data not available" answer.
    sim, line = adapter("vimcom", lower_case=True,
                        values={name: value for name, value, _ in VALUE_TABLE})
    names = [name for name, _, _ in VALUE_TABLE]
    start_busvard(canbus_conf(
        "vimcom,%s,9600" % line,
        "messages = " + ",".join("%s:1" % n.upper() for n in names),
        "messages = UNKNOWN:1",
        "nmea = CAN,%attr,%value"))
    for name in names:
        sim.push(name, 1.0, first=0.2)
    wait_until(lambda: len(sim.sent) >= len(names), timeout=3, what="the first round of answers")
    sim.send_raw(vimcomsim.not_available_frame(vimcomsim.CODES["mileage"]))

    expected = {"gptxt CAN,%s,%s" % (name, text) for name, _, text in VALUE_TABLE}
    expected.add("gptxt CAN,unknown,Data not available: mileage")
    wait_until(lambda: expected <= {c.text for c in admin.commands()}, timeout=6,
               what=lambda: "every value; missing %r" % (expected - {c.text for c in admin.commands()}))


class SlowTcpPeer:
    """A copier peer with a small receive buffer that reads 1000 bytes every 50 ms, until
    told to catch up."""

    def __init__(self, sandbox):
        self.sock = sandbox.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.stream = bytearray()
        self.fast = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            while True:
                if not self.fast:
                    time.sleep(0.05)
                try:
                    data = conn.recv(65536 if self.fast else 1000)
                except OSError:
                    return
                if not data:
                    return
                self.stream += data

    def close(self):
        self.sock.close()


def vimcom_frames(stream):
    """The payloads of the frames in `stream`; fails on any byte that is not part of a whole
    frame with a good checksum."""
    payloads, pos = [], 0
    for m in re.finditer(rb"\x02([0-9A-Fa-f]*)\x03", stream):
        assert m.start() == pos, "broken frame at byte %d: %r" % (pos, stream[pos:m.start() + 20])
        body = bytes.fromhex(m.group(1).decode())
        assert body and vimcomsim.checksum(body) == 0, "bad frame at byte %d: %r" % (pos, m.group(0))
        payloads.append(body[:-1])
        pos = m.end()
    assert pos == len(stream), "stream ends inside a frame: %r" % stream[pos:pos + 40]
    return payloads


def test_a_slow_tcp_copier_peer_receives_only_whole_frames(sandbox, adapter, start_busvard):
    sim, line = adapter("vimcom")
    peer = SlowTcpPeer(sandbox)
    try:
        proc = start_busvard(canbus_conf("vimcom,%s,9600" % line,
                                         "tcp_copier = 0,127.0.0.1:%d" % peer.port))
        # Numbered identification answers of many lengths, far more than the peer can take.
        numbered = [vimcomsim.answer_frame("vin", b"%06d" % n + b"v" * (n * 7 % 190))
                    for n in range(30000)]
        wait_until(lambda: sim.send_raw(numbered[0]) and peer.stream, timeout=5,
                   what="the copier connection")
        data = b"".join(numbered[1:])
        assert sim.send_raw(data, timeout=20) == len(data)
        peer.fast = True
        # The peer has caught up: a frame sent now goes out whole.
        end = vimcomsim.answer_frame("vin", b"end")
        wait_until(lambda: sim.send_raw(end) and end in peer.stream, timeout=10,
                   what="the copier to catch up")
        got = vimcom_frames(bytes(peer.stream))
        numbers = [int(p[1:7]) for p in got if p[:1] == b"\x13" and p[1:7].isdigit()]
        while numbers[1:2] == [0]:       # the first frame may have been sent more than once
            numbers.pop(0)
        assert numbers == sorted(set(numbers)) and numbers[0] == 0, numbers[:20]
        assert len(numbers) < len(numbered), "the peer cannot have taken every frame"
        # The skipped frames are counted on busvard's console.
        wait_until(lambda: "frame(s) skipped, peer too slow" in proc.stdout_text(), timeout=5,
                   what=lambda: "the skip count in %r" % proc.stdout_text()[-500:])
    finally:
        peer.close()
