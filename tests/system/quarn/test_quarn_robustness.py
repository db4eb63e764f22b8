"""Bad input from the tracking server and from the position feed never ends or blocks
quarn, and its memory stays bounded."""

import random

from quarn_rig import check_record, load_epochs, vesko

H = vesko.H
_garbage = random.Random(7)
_REQ = (vesko.ms_frame(vesko.air_frame(
    vesko.request_record("356938035643809", vesko.FUNC_POSITION_REQUEST, 1700000000), 1),
    "0F8FAD5B-D9CB-469F-A165-70867728950E"))

FROM_SERVER = [
    ("H only", H),
    ("truncated H", H[:2]),
    ("truncated answer", H + b"L"),
    ("truncated request", _REQ[: len(_REQ) // 2]),
    ("request head only", H + b"MS"),
    ("request without @", _REQ[: _REQ.index(b"@")]),
    ("short request head", H + b"MS12@34"),
    ("request with NUL bytes", _REQ[:40] + b"\x00\x00" + _REQ[42:]),
    ("non-hex length", H + b"MSXYZ!!!!,U,0@A3A3"),
    ("huge length", H + b"MSFFFFFFFF,U,0@A3A32E32"),
    ("negative-looking length", H + b"MS-0000001,U,0@00"),
    ("wrong CRC on both layers", _REQ[:-4] + b"0000"),
    ("non-hex text", H + b"MS00000008,U,0@GHIJKLMN" + vesko.crc_hex(b"GHIJKLMN")),
    ("odd hex text", H + b"MS00000003,U,0@A3A" + vesko.crc_hex(b"A3A")),
    ("64 KB of garbage", _garbage.randbytes(65536)),
    ("64 KB of commas", b"," * 65536),
    ("64 KB of H", H * 21845),
    ("MA without UUID", H + b"MA"),
    ("MA without H or UUID", b"MA"),
    ("MA with empty UUID", H + b"MA00000000,,0@"),
    ("MA for an unknown UUID", H + b"MA00000000,00000000-0000-4000-8000-000000000000,0@"),
    ("MN without UUID", H + b"MN"),
    ("refusals", H + b"AN0"),
]


def _answers_at_once(rig):
    """A sound set-interval request is answered with MA right away. (Tried up to three
    times: a request that arrives in the same read as the garbage before it is lost with
    it, since the client does not split a read into messages.)"""
    for _ in range(3):
        since = rig.server.mark()
        frame = rig.server.request_frame(vesko.FUNC_COMMAND, (vesko.CMD_SET_INTERVAL, 1))
        rig.server.send(frame, "set_interval")
        rest = frame[5:frame.index(b"@")].decode()
        try:
            return rig.server.wait_for("answer", lambda e: e["rest"] == rest and
                                       e["answer"] == "MA", since=since, timeout=1.5)
        except TimeoutError:
            pass
    raise AssertionError("no MA for a sound request")


def test_bad_server_input_never_stops_the_client(rig):
    rig.start_logged_in()
    conn = rig.server.events("connect")[-1]["conn"]
    start = rig.server.mark()
    failures = []
    for name, data in FROM_SERVER:
        rig.server.send(data, name)
        try:
            _answers_at_once(rig)
        except AssertionError as e:
            failures.append(f"{name}: {e}")
        if not rig.proc.alive():
            failures.append(f"{name}: quarn ended with status {rig.proc.returncode}")
            break
    assert not failures, "\n".join(failures)
    # Still logged in on the same connection, ticking and reporting.
    assert rig.server.events("disconnect", start) == []
    ka = rig.server.wait_for("keepalive", since=rig.server.mark(), timeout=3)
    assert ka["conn"] == conn
    ep = load_epochs("nl2008u.log")[4]
    check_record(rig.deliver(rig.feed(), ep), ep)


FROM_FEED = [
    ("RMC without fields", b"$GPRMC\r\n"),
    ("GGA without fields", b"$GPGGA\r\n"),
    ("short RMC and GGA", b"$GPRMC,092750.000,A,5321.6802\r\n$GPGGA,092750.000,53\r\n"),
    ("empty fields", b"$GNRMC,,,,,,,,,,,,\r\n$GNGGA,,,,,,,,,,,,,,\r\n"),
    ("no fix", b"$GPRMC,123519,V,,,,,,,230394,,,N*53\r\n$GPGGA,123519,,,,,0,,,,,,,,*66\r\n"),
    ("bare dollar and G", b"$\r\n$G\r\n$$$$GGGG\r\n"),
    ("text instead of numbers",
     b"$GPRMC,x,A,north,N,east,E,fast,left,d,,,A*00\r\n$GPGGA,x,y,N,z,E,good,many,fine,high,M,,,,*00\r\n"),
    ("numbers out of range",
     b"$GPRMC,1,A,9999999999999.9,N,-1e308,E,1e400,99999999999,1,,,A*00\r\n"
     b"$GPGGA,1,1e30,N,nan,E,99999999999,12,inf,-inf,M,,,,*00\r\n"),
    ("binary bytes", bytes(range(256)) * 4 + b"\r\n"),
    ("long sentence", b"$GPRMC" + b",1" * 20000 + b"\r\n"),
    ("CR only, no LF", b"$GPRMC,1\r$GPGGA,1\r"),
]


def test_bad_feed_input_never_stops_the_client(rig):
    rig.start_logged_in()
    feed = rig.feed()
    epochs = load_epochs("nl2008u.log")
    failures = []
    for i, (name, data) in enumerate(FROM_FEED):
        ep = epochs[i % len(epochs)]
        try:
            feed.sendall(data)
            check_record(rig.deliver(feed, ep), ep)
        except (AssertionError, TimeoutError, OSError) as e:
            failures.append(f"{name}: {e}")
        if not rig.proc.alive():
            failures.append(f"{name}: quarn ended with status {rig.proc.returncode}")
            break
    assert not failures, "\n".join(failures)


def test_feeds_that_come_and_go(rig):
    """Many short feed connections, some closed in the middle of a sentence."""
    rig.start_logged_in()
    for i in range(50):
        f = rig.feed()
        f.sendall(b"$GNRMC,091232.000,A,48" if i % 2 else load_epochs("nl2008u.log")[1].data[:300])
        f.close()
    rig.feeds.clear()
    ep = load_epochs("nl2008u.log")[7]
    check_record(rig.deliver(rig.feed(), ep), ep)


def test_megabytes_without_carriage_return_keep_memory_bounded(rig):
    """A feed that sends a sentence start and then never a CR: quarn must not hold on to
    it all, and must go on parsing once sentences arrive again."""
    rig.start_logged_in()
    feed = rig.feed()
    epochs = load_epochs("nl2008u.log")
    check_record(rig.deliver(feed, epochs[0]), epochs[0])
    before = rig.rss_kib()
    junk = random.Random(11).randbytes(1 << 20).replace(b"\r", b"x").replace(b"$", b"x")
    feed.sendall(b"$GPRMC,")
    for _ in range(8):
        feed.sendall(junk)
    ep = epochs[1]
    check_record(rig.deliver(feed, ep, timeout=15), ep)
    grown = rig.rss_kib() - before
    assert grown < 3 * 1024, f"quarn grew by {grown} KiB after 8 MiB without a CR"
    # A second feed is served as well.
    ep = epochs[2]
    check_record(rig.deliver(rig.feed(), ep), ep)
