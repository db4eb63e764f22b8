"""The demo (scripts/demo after its build step) as a person runs it: the stream, the filtered
stream, vehicle values and tracking positions appear within seconds, and stopping it, by
time or by Ctrl-C, leaves no process and no sandbox directory on the host."""
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from sandbox import build_dir

REPO = Path(__file__).resolve().parents[3]
DEMO = REPO / "sim" / "demo" / "demo.py"
SANDBOX_LINE = re.compile(r"^demo: sandbox (\S+) \((pid:\[\d+\])\)$", re.M)


@pytest.fixture
def build():
    b = build_dir()
    for part in ("bin/sentrad", "bin/quarn", "bin/busvard", "lib/libdevsim.so"):
        if not (b / part).exists():
            pytest.fail(f"{b / part} not built")
    return b


def demo(build, *args):
    return subprocess.Popen(["/usr/bin/python3", str(DEMO), "--plain", *args],
                            env=dict(os.environ, TESSARO_BUILD=str(build)),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def labelled(out: str, label: str) -> list[str]:
    return [line.split(" | ", 1)[1] for line in out.splitlines()
            if line.startswith(f"{label:<8} | ")]


def assert_nothing_left(out: str):
    m = SANDBOX_LINE.search(out)
    assert m, out
    root, pidns = m.groups()
    assert not Path(root).exists(), f"{root} left on the host"
    left = []
    for entry in os.scandir("/proc"):
        try:
            if entry.name.isdigit() and os.readlink(f"/proc/{entry.name}/ns/pid") == pidns:
                left.append(Path(f"/proc/{entry.name}/cmdline").read_bytes())
        except OSError:
            pass
    assert not left, f"processes of the demo's sandbox still running: {left}"
    assert out.rstrip().endswith("demo: stopped; sandbox removed"), out[-2000:]


def test_demo_shows_every_path_and_stops_by_itself(build):
    p = demo(build, "--seconds", "8")
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err

    stream = labelled(out, "stream")
    rmc = [s for s in stream if s.startswith("$GNRMC,")]
    assert len(rmc) >= 5 and any(s.startswith("$GNGGA,") for s in stream), stream[:20]
    assert any(s.startswith("$GPTXT,CAN,") for s in stream), "no vehicle value in the stream"

    # The filter chain SLOW passes RMC once in 5 s and drops everything else.
    filtered = labelled(out, "filtered")
    assert filtered and all(s.startswith("$GNRMC,") for s in filtered), filtered
    assert len(filtered) < len(rmc), (filtered, rmc)
    assert set(filtered) <= set(rmc)

    track = labelled(out, "track")
    assert "login accepted" in track, track
    assert any(re.match(r"position 48\.2\d+ N, 8\.4\d+ E, .*fix class 3", t) for t in track), track

    conns = labelled(out, "conns")
    assert any(c.startswith("SERV: tcp") and "SLOW:0" in c for c in conns), conns
    assert_nothing_left(out)


def test_ctrl_c_stops_everything(build):
    p = demo(build)
    try:
        lines = []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = p.stdout.readline()
            lines.append(line)
            if line.startswith("stream   | $G") or not line:
                break
        assert lines[-1].startswith("stream   | $G"), "".join(lines)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, err
    assert_nothing_left("".join(lines) + out)
