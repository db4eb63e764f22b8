"""The tracking-server simulator itself: its checksums against published check values and
its server behaviour against a scripted client, so that a quarn failure elsewhere points at
quarn and not at the simulator."""

import hashlib
import socket

import pytest

from quarn_rig import TrackServer, vesko

H = vesko.H


@pytest.mark.parametrize("data, crc", [
    (b"123456789", 0xBB3D),           # the catalogue's check value
    (b"", 0x0000),
    (bytes.fromhex("F20183"), 0xC2E1),  # AUTOSAR codewords
    (bytes.fromhex("0FAA0055"), 0x0BE3),
    (bytes.fromhex("00FF5511"), 0x6CCF),
    (bytes.fromhex("332255AABBCCDDEEFF"), 0xAE98),
    (bytes.fromhex("926B55"), 0xE24E),
    (bytes.fromhex("FFFFFFFF"), 0x9401),
])
def test_crc16_arc_check_values(data, crc):
    assert vesko.crc16_arc(data) == crc


def test_stream_is_cut_into_messages_however_it_arrives():
    rec = vesko.request_record("1", vesko.FUNC_POSITION_REQUEST, 5)
    ms = vesko.ms_frame(vesko.air_frame(rec, 3), "0F8FAD5B-D9CB-469F-A165-70867728950E")
    stream = H + b"IR0IDENT=1,ID=x@" + H + b"AR0" + ms + H + b"MA0000,U,0@"
    whole, rest = vesko.split_stream(stream)
    assert rest == b"" and len(whole) == 4 and whole[2] == ms
    # Byte by byte gives the same messages.
    got, buf = [], b""
    for b in stream:
        out, buf = vesko.split_stream(buf + bytes([b]))
        got += out
    assert got == whole


def _client(port):
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    return c


def test_scripted_client_session():
    with TrackServer(password="pw", ident="42", send_gap=0) as srv:
        c = _client(srv.port)
        c.sendall(H + b"IR0IDENT=42,ID=" + hashlib.sha256(b"42").hexdigest().encode() + b"@")
        assert c.recv(64) == H + b"IA0"
        nonce = "ab" * 32
        pw = hashlib.sha256(b"pw" + nonce.encode()).hexdigest()
        c.sendall(H + b"LR0IDENT=42,NAME=n,PW=" + pw.encode() + nonce.encode() + b"@")
        assert c.recv(64) == H + b"LA0"
        E = vesko.EOT
        rec = (vesko.STX + b"42" + E + b"8101" + E + b"1" + E + b"1700000000@47285390" + E
               + b"8414495" + E + b"19446" + E + b"12" + E + b"0" + E + b"3" + E
               + b"1700000000" + E + b"1" + E + vesko.ETX)
        uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E"
        ms = vesko.ms_frame(vesko.air_frame(rec, 255), uuid)
        c.sendall(ms)
        assert c.recv(128) == H + b"MA%08X,%s,0@" % (len(ms) - 57, uuid.encode())
        pos = srv.wait_for("position")
        assert (pos["crc_ok"], pos["air_crc_ok"], pos["seq"], pos["lat"], pos["speed"]) == \
            (True, True, 255, 47285390, 19446)
        c.sendall(H + b"LR0IDENT=42,NAME=n,PW=" + pw.encode() + b"cd" * 32 + b"@")
        assert c.recv(64) == H + b"LN0"          # hash made with another nonce
        c.sendall(H + b"IR0IDENT=42,ID=" + b"0" * 64 + b"@")
        assert c.recv(64) == H + b"IN0"


def test_request_frames_have_valid_checksums():
    srv = TrackServer()
    frame = srv.request_frame(vesko.FUNC_COMMAND, (vesko.CMD_SET_INTERVAL, 7), ident="42")
    head, _, body = frame.partition(b"@")
    hextext, crc = body[:-4], body[-4:]
    assert int(head[5:13], 16) == len(hextext) and crc == vesko.crc_hex(hextext)
    air = bytes.fromhex(hextext.decode())
    record = air[18:-4]
    assert air[:4] == H + b"2" and air[-4:] == vesko.crc_hex(record)
    assert record.split(b"@")[1] == b"10\x047\x04\x03"
