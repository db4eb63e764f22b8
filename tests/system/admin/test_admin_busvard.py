"""busvard and sentrad side by side, as on the device: busvard reads a (simulated) squarell
FMS or VIMCOM adapter and writes "gptxt" commands to sentrad's administration socket; the
values come out of the GPS stream as $GPTXT sentences, and nothing an adapter sends ever
becomes a command of its own."""
import os
import re
import select
import socket
import sys
from pathlib import Path

import pytest

from admin_rig import FifoReader, gps_config
from sandbox import recv_until, wait_for

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "sim"))
sys.path.insert(0, str(REPO / "sim" / "squarell"))
sys.path.insert(0, str(REPO / "sim" / "vimcom"))

import squarellsim  # noqa: E402
import vimcomsim  # noqa: E402

GPTXT = re.compile(rb"\$GPTXT,([^*\r\n]*)\*([0-9a-f]{2})\r\n")


def checksum(body: bytes) -> int:
    value = 0
    for byte in body:
        value ^= byte
    return value


def busvard_binary(sandbox):
    return Path(sandbox.program("busvard"))


def test_busvard_values_appear_as_gptxt_sentences(sandbox, admin):
    busvard = busvard_binary(sandbox)
    receiver, receiver_path = sandbox.pty()
    adapter, adapter_path = sandbox.pty()
    canbus = ("[canbus]\nstart = yes\n"
              f"source = squarell,{adapter_path},9600\n"
              "messages = SPEED:1,FUEL-TOTAL:1,VIN:1\nnmea = CAN,%attr,%value\n")
    p = admin.start(gps_config(receiver_path) + canbus)
    fifo = FifoReader(sandbox, "gp_other")
    sim = squarellsim.SquarellSim(adapter, period=0.2).start()
    try:
        bridge = sandbox.spawn([str(busvard)])
        want = b"$GPTXT,CAN,speed,"
        assert fifo.wait_for(want, count=3, timeout=10).count(want) >= 3, fifo.got
        sentences = GPTXT.findall(fifo.got)
        assert b"".join(b"$GPTXT,%s*%s\r\n" % s for s in sentences) == fifo.got
        for content, sum_hex in sentences:
            assert re.fullmatch(rb"CAN,(speed|fuel-total|vin),[^,]*", content), content
            assert int(sum_hex, 16) == checksum(b"GPTXT," + content)
        assert bridge.alive() and p.alive()
    finally:
        sim.stop()
        fifo.close()


# -- hostile adapters ---------------------------------------------------------------------------

ATTACKER_PORT = 9999
INJECTED = "add_connection tcp_target 0,127.0.0.1:%d" % ATTACKER_PORT


def sentence(text: str) -> bytes:
    body = ("GPTXT," + text).encode("latin-1")
    return b"$%s*%02x\r\n" % (body, checksum(body))


class Bridge:
    """sentrad with a silent receiver and a TCP server output, busvard on an adapter pty,
    a client of the TCP server and a listener on the port an attacker would name."""

    def __init__(self, sandbox, admin, source_kind):
        self.sandbox, self.admin = sandbox, admin
        self.attacker = sandbox.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.attacker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.attacker.bind(("127.0.0.1", ATTACKER_PORT))
        self.attacker.listen(5)
        probe = sandbox.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        self.receiver, receiver_path = sandbox.pty()
        self.adapter, adapter_path = sandbox.pty()
        canbus = ("[canbus]\nstart = yes\n"
                  f"source = {source_kind},{adapter_path},9600\n"
                  "messages = VIN:1\nnmea = CAN,%attr,%value\n")
        self.sentrad = admin.start(gps_config(receiver_path, extra=f"tcp_server = 0,127.0.0.1:{port}\n")
                                   + canbus)
        self.client = sandbox.socket(socket.AF_INET, socket.SOCK_STREAM)
        wait_for(lambda: self.client.connect_ex(("127.0.0.1", port)) == 0,
                 what="sentrad's TCP server")
        self.busvard = None

    def start_busvard(self):
        self.busvard = self.sandbox.spawn([str(busvard_binary(self.sandbox))])

    def stream_until(self, done, timeout=10.0) -> bytes:
        return recv_until(self.client, done, timeout)

    def assert_nothing_ran(self):
        readable, _, _ = select.select([self.attacker], [], [], 0.2)
        assert not readable, "sentrad connected to the port named in the adapter's value"
        c = self.admin.connect()
        c.sendall(b"connections\n")
        listing = self.admin.read_until(c, lambda b: b.count(b"=" * 71 + b"\n") >= 2).decode()
        assert "SERV" in listing and str(ATTACKER_PORT) not in listing, listing
        assert self.sentrad.alive() and self.busvard.alive()

    def close(self):
        self.client.close()
        self.attacker.close()


def whole_sentences(stream: bytes, count: int):
    """At least `count` sentences and nothing cut at the end."""
    return stream.count(b"\r\n") >= count and stream.endswith(b"\r\n")


@pytest.mark.parametrize("separator", ["\n", "\r", "\r\n"], ids=["LF", "CR", "CRLF"])
def test_a_vimcom_value_becomes_one_gptxt_sentence_and_never_a_command(sandbox, admin, separator):
    bridge = Bridge(sandbox, admin, "vimcom")
    value = ("X" + separator + INJECTED).encode("latin-1")
    sim = vimcomsim.VimcomSim(bridge.adapter, values={"vin": value}).start()
    try:
        bridge.start_busvard()
        stream = bridge.stream_until(lambda got: whole_sentences(got, 3))
        one = sentence("CAN,vin,X" + "?" * len(separator) + INJECTED)
        assert stream == one * stream.count(b"$"), stream
        bridge.assert_nothing_ran()
    finally:
        sim.stop()
        bridge.close()


def test_a_squarell_field_never_switches_gps_off(sandbox, admin):
    bridge = Bridge(sandbox, admin, "squarell")
    identity = list(squarellsim.DEFAULT_IDENTITY)
    identity[0] = "X\ngps off"
    sim = squarellsim.SquarellSim(bridge.adapter, identity=identity, period=0.2).start()
    try:
        bridge.start_busvard()
        one = sentence("CAN,vin,X?gps off")
        stream = bridge.stream_until(lambda got: got.count(one) >= 2)
        # The receiver is still read: its next sentence reaches the stream.
        rmc = b"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n"
        os.write(bridge.receiver, rmc)
        stream += bridge.stream_until(lambda got: rmc in got, timeout=5)
        assert stream.replace(one, b"").replace(rmc, b"") == b"", stream
        bridge.assert_nothing_ran()
    finally:
        sim.stop()
        bridge.close()
