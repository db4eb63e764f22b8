"""The vesko tracking protocol as the server sees it: framing, checksums and decoding.

Pure functions only, no sockets. The tracking server checks what a client sends and
builds what a server sends; every frame starts with H (0xA3 0xA3 0x2E), carries no line
end, and the two nested frames (the outer MS frame in hex, the inner air frame in bytes)
each end with a CRC-16/ARC as four upper-case hex digits.
"""

import hashlib
import re

H = b"\xa3\xa3."
STX, ETX, EOT = b"\x02", b"\x03", b"\x04"

FUNC_POSITION = 0x8101         # client -> server: one position record
FUNC_POSITION_REQUEST = 0x8001  # server -> client: report a position now
FUNC_COMMAND = 0x8301           # server -> client: command, "10" = set interval
CMD_SET_INTERVAL = 10

_CRC_TABLE = []


def _crc_table():
    if not _CRC_TABLE:
        for n in range(256):
            c = n
            for _ in range(8):
                c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
            _CRC_TABLE.append(c)
    return _CRC_TABLE


def crc16_arc(data: bytes) -> int:
    """CRC-16/ARC: polynomial 0x8005 bit-reversed (0xA001), init 0, no final XOR."""
    table = _crc_table()
    crc = 0
    for b in data:
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    return crc


def crc_hex(data: bytes) -> bytes:
    return b"%04X" % crc16_arc(data)


def sha256_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


# ---------------------------------------------------------------------------
# Cutting the client's byte stream into messages.
#
# The client writes each message with one write and no terminator, but TCP may join
# several (a flushed queue) or split one. H never occurs inside a message (ids, hex text
# and numbers are ASCII), so it marks every start; the end follows from the kind.

_MS_HEAD = re.compile(rb"MS([0-9A-Fa-f]{8}),")


def split_stream(buf: bytes):
    """Returns (messages, rest): complete messages (each starting with H) and the
    unconsumed tail. Bytes before the first H are returned as a message of their own."""
    out = []
    while buf:
        start = buf.find(H)
        if start != 0:
            if start < 0:
                # No H at all: keep waiting unless the buffer cannot become a message.
                if len(buf) > 4096:
                    out.append(buf)
                    buf = b""
                break
            out.append(buf[:start])
            buf = buf[start:]
            continue
        nxt = buf.find(H, 3)
        end = _message_end(buf)
        if end is None:
            if nxt < 0:
                break  # incomplete, wait for more bytes
            end = nxt  # malformed: the next message has already started
        elif nxt >= 0 and nxt < end:
            end = nxt
        out.append(buf[:end])
        buf = buf[end:]
    return out, buf


def _message_end(buf: bytes):
    """Length of the complete message at the start of buf, or None if more is needed."""
    kind = buf[3:6]
    if kind == b"AR0":
        return 6
    if len(buf) < 5:
        return None
    if buf[3:5] == b"MS":
        m = _MS_HEAD.match(buf, 3)
        if not m:
            return None if len(buf) < 14 else _at_end(buf)
        at = buf.find(b"@", 3)
        if at < 0:
            return None
        end = at + 1 + int(m.group(1), 16) + 4
        return end if len(buf) >= end else None
    return _at_end(buf)


def _at_end(buf: bytes):
    at = buf.find(b"@", 3)
    return None if at < 0 else at + 1


# ---------------------------------------------------------------------------
# Client messages.

_INIT = re.compile(rb"^\xa3\xa3\.IR0IDENT=(.*),ID=([^@]*)@$", re.S)
_LOGIN = re.compile(rb"^\xa3\xa3\.LR0IDENT=(.*),NAME=(.*),PW=([^@]*)@$", re.S)
_ANSWER = re.compile(rb"^\xa3\xa3\.(MA|MN)(.*)@$", re.S)


def decode_client_message(msg: bytes, password: bytes = b""):
    """Classifies and checks one client message; returns a dict of plain JSON values."""
    if not msg.startswith(H):
        return {"kind": "garbage", "raw": msg.hex()}
    if msg == H + b"AR0":
        return {"kind": "keepalive"}
    m = _INIT.match(msg)
    if m:
        ident, digest = m.group(1), m.group(2).decode("latin-1")
        return {"kind": "init", "id": ident.decode("latin-1"), "hash": digest,
                "hash_ok": digest == sha256_hex(ident)}
    m = _LOGIN.match(msg)
    if m:
        return decode_login(m.group(1), m.group(2), m.group(3), password)
    if msg[3:5] == b"MS":
        return decode_position(msg)
    m = _ANSWER.match(msg)
    if m:
        return {"kind": "answer", "answer": m.group(1).decode(),
                "rest": m.group(2).decode("latin-1")}
    return {"kind": "unknown", "raw": msg.hex()}


def decode_login(ident: bytes, name: bytes, pw: bytes, password: bytes):
    """PW is the SHA-256 of password followed by the nonce (64 lower-case hex digits
    each), then the nonce itself; the nonce is new for every login."""
    digest, nonce = pw[:64].decode("latin-1"), pw[64:].decode("latin-1")
    ok = (len(pw) == 128 and re.fullmatch(r"[0-9a-f]{64}", nonce) is not None
          and digest == sha256_hex(password + nonce.encode()))
    return {"kind": "login", "id": ident.decode("latin-1"), "name": name.decode("latin-1"),
            "hash": digest, "nonce": nonce, "hash_ok": ok}


def decode_position(msg: bytes):
    """An MS frame from the client: outer hex frame, inner air frame, position record.
    Every check is reported as a field; nothing raises."""
    ev = {"kind": "position", "raw": msg.decode("latin-1")}
    m = re.match(rb"^\xa3\xa3\.MS([0-9A-Fa-f]{8}),([^,@]*),([^@]*)@(.*)$", msg, re.S)
    if not m:
        ev.update(kind="bad_ms", error="outer header")
        return ev
    declared = int(m.group(1), 16)
    ev["uuid"] = m.group(2).decode("latin-1")
    ev["uuid_ok"] = re.fullmatch(
        r"[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}", ev["uuid"]) is not None
    ev["flag"] = m.group(3).decode("latin-1")
    body = m.group(4)
    hextext, crc = body[:-4], body[-4:]
    ev["length_ok"] = declared == len(hextext)
    ev["crc_ok"] = crc == crc_hex(hextext)
    try:
        air = bytes.fromhex(hextext.decode("ascii"))
        if hextext != hextext.upper():
            raise ValueError("lower-case hex")
    except ValueError:
        ev.update(error="outer hex text")
        return ev
    ev.update(decode_air(air))
    return ev


def decode_air(air: bytes):
    """Inner frame: H "2" seq(2) length(4) offset(4) total(4) record CRC(4)."""
    ev = {}
    if air[:4] != H + b"2" or len(air) < 22:
        ev["error"] = "air header"
        return ev
    try:
        seq, length = int(air[4:6], 16), int(air[6:10], 16)
        offset, total = int(air[10:14], 16), int(air[14:18], 16)
    except ValueError:
        ev["error"] = "air header"
        return ev
    record, crc = air[18:-4], air[-4:]
    ev.update(seq=seq, air_length_ok=(length == len(record) == total), offset=offset,
              air_crc_ok=(crc == crc_hex(record)))
    ev.update(decode_record(record))
    return ev


RECORD_FIELDS = ("lat", "lon", "speed", "course", "nofix", "fixclass", "time2", "report_kind")


def decode_record(record: bytes):
    """STX id EOT "8101" EOT "1" EOT time "@" c1 EOT c2 EOT speed EOT course EOT nofix
    EOT fixclass EOT time EOT kind EOT ETX."""
    ev = {}
    if record[:1] != STX or record[-1:] != ETX:
        ev["error"] = "record framing"
        return ev
    head, sep, tail = record[1:-1].partition(b"@")
    h = head.split(EOT)
    t = tail.split(EOT)
    if not sep or len(h) != 4 or len(t) != len(RECORD_FIELDS) + 1 or t[-1] != b"":
        ev["error"] = "record layout"
        return ev
    try:
        ev.update(id=h[0].decode("latin-1"), func=int(h[1], 16), version=h[2].decode(),
                  time=int(h[3]))
        ev.update({k: int(v) for k, v in zip(RECORD_FIELDS, t)})
    except ValueError:
        ev["error"] = "record numbers"
        return ev
    ev["func_ok"] = h[1] == b"8101"
    return ev


# ---------------------------------------------------------------------------
# Server messages.

def answer(kind: str) -> bytes:
    """IA0, IN0, LA0, LN0, AA0, AN0: H and the three letters, nothing else."""
    return H + kind.encode()


def ack(uuid: str, accept: bool = True, length: int = 0) -> bytes:
    """Answer to a position: H "MA"/"MN", the frame's length field, UUID, "0", "@"."""
    return H + (b"MA" if accept else b"MN") + b"%08X,%s,0@" % (length, uuid.encode())


def request_record(ident: str, func: int, when: int, command=None) -> bytes:
    """A server request record: STX id EOT func EOT "1" EOT time [@ cmd EOT value EOT] ETX."""
    rec = STX + ident.encode() + EOT + b"%04X" % func + EOT + b"1" + EOT + b"%d" % when
    if command is not None:
        rec += b"@" + EOT.join(str(c).encode() for c in command) + EOT
    return rec + ETX


def air_frame(record: bytes, seq: int) -> bytes:
    n = len(record)
    return H + b"2%02X%04X0000%04X" % (seq & 0xFF, n, n) + record + crc_hex(record)


def ms_frame(air: bytes, uuid: str) -> bytes:
    hextext = air.hex().upper().encode()
    return H + b"MS%08X,%s,0@" % (len(hextext), uuid.encode()) + hextext + crc_hex(hextext)


def nmea_degrees(field: str) -> float:
    """ddmm.mmmm (or dddmm.mmmm) to degrees, as the client converts it."""
    v = float(field)
    d = v // 100
    return (v - 100 * d) / 60 + d
