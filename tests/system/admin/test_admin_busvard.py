"""busvard and sentrad side by side, as on the device: busvard reads a (simulated) squarell
FMS adapter and writes "gptxt" commands to sentrad's administration socket; the values come
out of the GPS stream as $GPTXT sentences."""
import os
import re
import sys
from pathlib import Path

import pytest

from admin_rig import FifoReader, gps_config

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "sim"))
sys.path.insert(0, str(REPO / "sim" / "squarell"))

import squarellsim  # noqa: E402

GPTXT = re.compile(rb"\$GPTXT,([^*\r\n]*)\*([0-9a-f]{2})\r\n")


def checksum(body: bytes) -> int:
    value = 0
    for byte in body:
        value ^= byte
    return value


def test_busvard_values_appear_as_gptxt_sentences(sandbox, admin):
    busvard = Path(sandbox.build) / "bin" / "busvard"
    if not os.access(busvard, os.X_OK):
        pytest.skip(f"{busvard} not built")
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
