"""Requests from the tracking server: position request, set interval, and the checks that
refuse a damaged request with MN and a log line."""

import syslog

import pytest

from quarn_rig import IMEI, check_record, load_epochs, vesko
from sandbox import wait_for, wakeups

H = vesko.H
UUID = "6F1C2E4A-8B0D-4C3E-9A7F-1D2E3F405162"


def ms_rest(frame):
    """What the client echoes in its MA/MN answer: the request's head without H "MS"."""
    return frame[5:frame.index(b"@")].decode("latin-1")


@pytest.mark.parametrize("position_first", [True, False], ids=["held", "arrives-later"])
def test_position_request_reported_at_next_tick_with_kind_0(rig, position_first):
    """With a long interval nothing is due; the request makes the next tick that holds a
    position report it, marked as asked for (kind 0). The request itself gets no answer."""
    rig.start_logged_in(interval=60)
    feed = rig.feed()
    ep = load_epochs("nl2008u.log")[4]
    since = rig.server.mark()
    if position_first:
        feed.sendall(ep.data)
        rig.server.request_position()
    else:
        woken = wakeups(rig.proc.pid)
        rig.server.request_position()
        # At least one tick passes with the request pending and no position held: the
        # idle client wakes once a second for its tick.
        wait_for(lambda: wakeups(rig.proc.pid) >= woken + 3, timeout=5, what="two ticks of the client")
        feed.sendall(ep.data)
    report = rig.server.wait_for("position", since=since, timeout=4)
    check_record(report, ep, report_kind=0)
    assert rig.server.events("answer", since) == []


def test_set_interval_command(rig):
    mark = rig.sandbox.log_mark()
    rig.start_logged_in(interval=60)
    since = rig.server.mark()
    frame = rig.server.request_frame(vesko.FUNC_COMMAND, (vesko.CMD_SET_INTERVAL, 1))
    rig.server.send(frame, "set_interval")
    ans = rig.server.wait_for("answer", since=since)
    assert (ans["answer"], ans["rest"]) == ("MA", ms_rest(frame))
    rig.sandbox.wait_log("Setting interval to 1", syslog.LOG_INFO, start=mark)
    # The new interval takes effect at once: keep-alives every second instead of a minute.
    rig.server.wait_for("keepalive", since=since, count=2, timeout=5)
    feed = rig.feed()
    ep = load_epochs("nl2008u.log")[5]
    check_record(rig.deliver(feed, ep, timeout=4), ep, report_kind=1)


def _frame(record=None, *, func=vesko.FUNC_POSITION_REQUEST, command=None, ident=IMEI,
           air=None, length_delta=0, crc=None, seq=1):
    """A server request with one layer damaged as asked."""
    if record is None:
        record = vesko.request_record(ident, func, 1700000000, command)
    if air is None:
        air = vesko.air_frame(record, seq)
    hextext = air.hex().upper().encode()
    crc = vesko.crc_hex(hextext) if crc is None else crc
    return H + b"MS%08X,%s,0@" % (len(hextext) + length_delta, UUID.encode()) + hextext + crc


def _air(record, length, offset, total, head=H + b"2", crc=None):
    crc = vesko.crc_hex(record) if crc is None else crc
    return head + b"01%04X%04X%04X" % (length, offset, total) + record + crc


REC = vesko.request_record(IMEI, vesko.FUNC_POSITION_REQUEST, 1700000000)
N = len(REC)
W, D = syslog.LOG_WARNING, syslog.LOG_DEBUG
_CRC = vesko.crc_hex(_air(REC, N, 0, N).hex().upper().encode())
_BAD_CRC = b"%04X" % (int(_CRC, 16) ^ 0x0101)

# (name, frame, log text, priority); a log text of None: no particular line is required.
DAMAGED = [
    ("length one more", _frame(length_delta=1),
     f"MSG_REQ: length mismatch: {2 * (N + 22) + 1} != {2 * (N + 22)}", W),
    ("length one less", _frame(length_delta=-1),
     f"MSG_REQ: length mismatch: {2 * (N + 22) - 1} != {2 * (N + 22)}", W),
    ("outer CRC", _frame(crc=_BAD_CRC), f"MSG_REQ: CRC mismatch: {_BAD_CRC.decode()} != {_CRC.decode()}", W),
    ("not an air message", _frame(air=_air(REC, N, 0, N, head=H + b"3")),
     "Unknown message type received", W),
    ("split message", _frame(air=_air(REC, N, 0, N + 5)),
     f"MSG_REQ: splitted messages not yet supported: len = {N}, total = {N + 5}", W),
    ("offset", _frame(air=_air(REC, N, 1, N)), "MSG_REQ: offset > 0: 1", W),
    ("air length", _frame(air=_air(REC, N + 1, 0, N + 1)),
     f"MSG_REQ: vesko air payload length mismatch: hdr says {N + 5}, payload is {N + 4}", W),
    ("payload CRC", _frame(air=_air(REC, N, 0, N, crc=b"0000")),
     f"MSG_REQ: payload CRC mismatch: 0000 != {vesko.crc_hex(REC).decode()}", D),
    ("no STX", _frame(record=b"X" + REC[1:]),
     "MSG_REQ: payload framing missing", W),
    ("no ETX", _frame(record=REC[:-1] + b"X"), "MSG_REQ: payload framing missing", W),
    ("three sections", _frame(record=REC[:-1] + b"@10\x041\x04@x\x03"),
     "MSG_REQ: too many msg parts: 3", D),
    ("three head parts", _frame(record=b"\x02" + IMEI.encode() + b"\x048001\x041700000000\x03"),
     "MSG_REQ: payload has 3 parts, expected 4", W),
    ("other IMEI", _frame(ident="490154203237518"),
     f"MSG_REQ: IMEI mismatch, got 490154203237518, expected {IMEI}", D),
    ("unknown command", _frame(func=vesko.FUNC_COMMAND, command=(11, 5)),
     "MSG_REQ: command '11' not supported yet", W),
    ("unknown function", _frame(func=0x8002), "MSG_REQ: FUNC code 8002 not supported yet", W),
    # A set-interval value that is no number is refused, not taken as 0.
    ("empty interval", _frame(func=vesko.FUNC_COMMAND, command=(vesko.CMD_SET_INTERVAL, "", 5)),
     "MSG_REQ: interval value '' invalid", W),
    ("interval not a number", _frame(func=vesko.FUNC_COMMAND, command=(vesko.CMD_SET_INTERVAL, "abc")),
     "MSG_REQ: interval value 'abc' invalid", W),
    # Parts the protocol leaves unchecked: refused all the same.
    ("command section missing", _frame(func=vesko.FUNC_COMMAND), None, None),
    ("command without value", _frame(record=REC[:-1].replace(b"8001", b"8301") + b"@10\x04\x03"),
     None, None),
    ("non-hex digits, matching CRC",
     (lambda t: H + b"MS%08X,%s,0@" % (len(t), UUID.encode()) + t + vesko.crc_hex(t))(
         b"ZZ" + _air(REC, N, 0, N).hex().upper().encode()[2:]), None, None),
]


def test_damaged_requests_are_refused_with_mn_and_logged(rig):
    rig.start_logged_in(interval=60)
    start = rig.server.mark()
    failures = []
    for name, frame, text, prio in DAMAGED:
        since, mark = rig.server.mark(), rig.sandbox.log_mark()
        rig.server.send(frame, name)
        try:
            ans = rig.server.wait_for("answer", since=since, timeout=3)
            assert (ans["answer"], ans["rest"]) == ("MN", ms_rest(frame)), ans
            if text is not None:
                rig.sandbox.wait_log(text, prio, start=mark, timeout=3)
        except (AssertionError, TimeoutError) as e:
            failures.append(f"{name}: {e}")
        rig.assert_alive()
    assert not failures, "\n".join(failures)
    # The minute's interval is still in force: a refused value changed nothing, or the
    # client would have sent a keep-alive at every one-second tick of the last seconds.
    assert rig.server.events("keepalive", start) == []

    # The damage left nothing behind: a sound request is still carried out.
    since = rig.server.mark()
    rig.server.set_interval(1)
    assert rig.server.wait_for("answer", since=since)["answer"] == "MA"
    rig.server.wait_for("keepalive", since=since, count=2, timeout=5)
