"""The demo (scripts/demo after its build step) as a person runs it: the stream, the filtered
stream, vehicle values and tracking positions appear within seconds; stopping it, by time
or by Ctrl-C, draws the picture of the drive and leaves no process and no sandbox
directory on the host."""
import os
import re
import signal
import subprocess
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from sandbox import build_dir

REPO = Path(__file__).resolve().parents[3]
DEMO = REPO / "sim" / "demo" / "demo.py"
SANDBOX_LINE = re.compile(r"^demo: sandbox (\S+) \((pid:\[\d+\])\)$", re.M)
POSITION = re.compile(r"^position (\d+\.\d{6}) ([NS]), (\d+\.\d{6}) ([EW]), ")
RMC = re.compile(r"^\$GPRMC,[^,]*,A,(\d\d)(\d\d\.\d+),([NS]),(\d{3})(\d\d\.\d+),([EW]),")
GPTXT_CAN = re.compile(r"\$GPTXT,CAN,([^,*]+),([^*]*)\*")
SVG = "{http://www.w3.org/2000/svg}"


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


def reported(track: list[str]) -> list[tuple[float, float]]:
    """The positions the tracking server received, as the demo printed them."""
    out = []
    for t in track:
        m = POSITION.match(t)
        if m:
            out.append((float(m[1]) * (1 if m[2] == "N" else -1), float(m[3]) * (1 if m[4] == "E" else -1)))
    return out


def rmc_fixes(stream: list[str]) -> list[tuple[float, float]]:
    out = []
    for s in stream:
        m = RMC.match(s)
        if m:
            lat = int(m[1]) + float(m[2]) / 60
            lon = int(m[4]) + float(m[5]) / 60
            out.append((round(lat if m[3] == "N" else -lat, 6), round(lon if m[6] == "E" else -lon, 6)))
    return out


def picture(path: Path) -> dict:
    """What the SVG holds: the places of each group (receiver, server, vehicle-values) and
    the vehicle labels' texts."""
    root = ET.parse(path).getroot()
    assert root.tag == SVG + "svg"
    found = {"receiver": [], "server": [], "vehicle-values": [], "labels": []}
    for g in root.iter(SVG + "g"):
        cls = g.get("class")
        if cls in ("receiver", "server"):
            found[cls] = [(float(c.get("data-lat")), float(c.get("data-lon"))) for c in g.iter(SVG + "circle")]
        elif cls == "vehicle-values":
            found[cls].append((float(g.get("data-lat")), float(g.get("data-lon"))))
            found["labels"].append([t.text for t in g.iter(SVG + "text")])
    return found


def near(p, places, tolerance=2e-6) -> bool:
    return any(abs(p[0] - q[0]) <= tolerance and abs(p[1] - q[1]) <= tolerance for q in places)


def assert_nothing_left(out: str):
    m = SANDBOX_LINE.search(out)
    assert m, out
    root, pidns = m.groups()
    assert not Path(root).exists(), f"{root} left on the host"
    left, reused = [], False
    for entry in os.scandir("/proc"):
        try:
            if entry.name.isdigit() and os.readlink(f"/proc/{entry.name}/ns/pid") == pidns:
                cmdline = Path(f"/proc/{entry.name}/cmdline").read_bytes()
                status = Path(f"/proc/{entry.name}/status").read_text()
                inner_pid = next(l.split()[-1] for l in status.splitlines() if l.startswith("NSpid:"))
                # A namespace's number is free again once it is gone, and a sandbox of a test
                # running beside may have it by now: then its PID 1 is another sandbox's.
                reused |= inner_pid == "1" and root.encode() not in cmdline
                left.append(cmdline)
        except OSError:
            pass
    assert reused or not left, f"processes of the demo's sandbox still running: {left}"
    assert out.rstrip().endswith("demo: stopped; sandbox removed"), out[-2000:]


def test_demo_shows_every_path_draws_the_drive_and_stops_by_itself(build, tmp_path):
    svg = tmp_path / "track.svg"
    p = demo(build, "--seconds", "8", "--picture", str(svg))
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err

    # The boat's plotter: GP talker, with its depth, heading and wind sentences.
    stream = labelled(out, "stream")
    rmc = [s for s in stream if s.startswith("$GPRMC,")]
    assert len(rmc) >= 5 and any(s.startswith("$GPGGA,") for s in stream), stream[:20]
    assert any(s.startswith("$SDHDG,") for s in stream), stream[:20]
    values = {m.groups() for s in stream for m in GPTXT_CAN.finditer(s)}
    assert values, "no vehicle value in the stream"

    # The filter chain SLOW passes RMC once in 5 s and drops everything else.
    filtered = labelled(out, "filtered")
    assert filtered and all(s.startswith("$GPRMC,") for s in filtered), filtered
    assert len(filtered) < len(rmc), (filtered, rmc)
    assert set(filtered) <= set(rmc)

    track = labelled(out, "track")
    assert "login accepted" in track, track
    assert any(re.match(r"position 52\.85\d+ N, 5\.31\d+ E, .*fix class 3", t) for t in track), track

    conns = labelled(out, "conns")
    assert any(c.startswith("SERV: tcp") and "SLOW:0" in c for c in conns), conns
    assert_nothing_left(out)

    # The picture: every position the tracking server reported, every fix the stream
    # carried, and vehicle values that were in the stream, at places the boat passed.
    assert f"demo: picture of the drive written to {svg}" in out
    drawn = picture(svg)
    positions = reported(track)
    assert positions and all(near(q, drawn["server"]) for q in positions), (positions, drawn["server"])
    # quarn reported what the receiver gave: each server position is one of its fixes.
    assert all(near(q, drawn["receiver"]) for q in drawn["server"]), drawn["server"]
    fixes = rmc_fixes(stream)
    assert fixes and all(near(f, drawn["receiver"]) for f in fixes), (fixes, drawn["receiver"])
    assert drawn["vehicle-values"], "no vehicle values drawn"
    assert all(near(v, fixes) for v in drawn["vehicle-values"])
    shown = {tuple(t.split(" ", 1)) for label in drawn["labels"] for t in label}
    assert shown <= values, (shown, values)


def test_ctrl_c_stops_everything_and_draws_the_drive(build, tmp_path):
    svg = tmp_path / "track.svg"
    p = demo(build, "--picture", str(svg))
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
    assert f"demo: picture of the drive written to {svg}" in out
    assert picture(svg)["receiver"], "the picture holds no fix"
