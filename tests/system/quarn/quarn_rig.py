"""Test rig for quarn: the tracking-server simulator, quarn's configuration, its NMEA feed
and the expected content of the position records.

quarn runs inside the sandbox; the simulator's listening socket and the feed connections
are made inside the sandbox's network namespace, so everything talks over its loopback.
"""

import sys
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "sim" / "tracking"))

from sandbox import wait_for  # noqa: E402
from tracksim import TrackServer, vesko  # noqa: E402

CAPTURES = (REPO / "sim" / "data" / "receivers", REPO / "tests" / "data" / "receivers")

IMEI = "356938035643809"
USERNAME = "fleet7"
PASSWORD = "Zur1ch-Bern"
SERVER_PORT = 7100
FEED_PORT = 11310


@dataclass
class Epoch:
    """The sentences of one receiver epoch, ending with the one that completes the RMC/GGA
    pair, and what the position record made from it must say."""
    data: bytes
    rmc: list
    gga: list

    def expected(self):
        lat = vesko.nmea_degrees(self.rmc[3] or "0")
        lon = vesko.nmea_degrees(self.rmc[5] or "0")
        if self.rmc[4] == "S":
            lat = -lat
        if self.rmc[6] == "W":
            lon = -lon
        hdop = _num(self.gga[8])
        if self.rmc[2] == "V":
            fixclass = 1
        else:
            fixclass = 3 if hdop <= 1.0 else 2 if hdop <= 4.0 else 0
        return {
            "lat": int(lat * 1e6), "lon": int(lon * 1e6),
            "speed": int(_num(self.rmc[7]) * 1852),
            "course": int(_num(self.rmc[8].split(".")[0])),
            "nofix": 1 if int(_num(self.gga[6])) <= 0 else 0,
            "fixclass": fixclass,
        }


def _num(text):
    try:
        return float(text)
    except ValueError:
        return 0.0


def load_epochs(name):
    """Splits a capture (gpsd regression log) into epochs. The logs store sentences with
    line feeds only; on the wire NMEA 0183 ends every sentence with CR LF."""
    path = next((d / name for d in CAPTURES if (d / name).is_file()), CAPTURES[0] / name)
    lines = path.read_text(encoding="latin-1").splitlines()
    while lines and lines[0].startswith("#"):
        lines.pop(0)
    epochs, chunk, rmc, gga = [], [], None, None
    for line in lines:
        chunk.append(line)
        if line[3:6] == "RMC":
            rmc = line.split("*")[0].split(",")
        elif line[3:6] == "GGA":
            gga = line.split("*")[0].split(",")
        if rmc and gga:
            data = "".join(s + "\r\n" for s in chunk).encode("latin-1")
            epochs.append(Epoch(data, rmc, gga))
            chunk, rmc, gga = [], None, None
    return epochs


def wait_until(cond, timeout, what):
    return wait_for(cond, timeout=timeout, interval=0.05, what=what)


class QuarnRig:
    """One quarn under test and its tracking server."""

    def __init__(self, sandbox, **server_opts):
        self.sandbox = sandbox
        self.binary = sandbox.program("quarn")
        opts = dict(port=SERVER_PORT, password=PASSWORD, username=USERNAME, ident=IMEI,
                    socket_factory=sandbox.socket)
        opts.update(server_opts)
        self.server = TrackServer(**opts).start()
        self.proc = None
        self.feeds = []

    def close(self):
        for f in self.feeds:
            f.close()
        self.server.close()

    # ---- quarn -------------------------------------------------------------------

    def configure(self, **keys):
        conf = {
            "target": f"127.0.0.1:{SERVER_PORT}",
            "listen": f"tcp,127.0.0.1:{FEED_PORT}",
            "interval": "1",
            "retry": "1",
            "id": "<imei>",        # a placeholder: the -i option gives the id
            "username": USERNAME,
            "password": PASSWORD,
        }
        conf.update({k: str(v) for k, v in keys.items() if v is not None})
        text = "[quarn]\n" + "".join(f"{k} = {v}\n" for k, v in conf.items())
        self.sandbox.write_file("/etc/tessaro.conf", text)

    def start(self, **keys):
        self.configure(**keys)
        self.proc = self.sandbox.spawn([self.binary, "-i", IMEI])
        return self.proc

    def start_logged_in(self, timeout=10.0, **keys):
        since = self.server.mark()
        self.start(**keys)
        self.wait_logged_in(since, timeout)

    def wait_logged_in(self, since=0, timeout=10.0):
        """Waits for the server to accept a login; returns the event index after it."""
        ev = self.server.wait_for("sent", lambda e: e["what"] == "LA0", timeout, since)
        return ev["n"] + 1

    def assert_alive(self):
        assert self.proc.alive(), (
            f"quarn ended (status {self.proc.returncode}); stderr: {self.proc.stderr_text()}")

    def rss_kib(self):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise AssertionError("no VmRSS for quarn")

    # ---- the NMEA feed -----------------------------------------------------------

    def feed(self, timeout=5.0):
        """A new connection to quarn's position listener."""
        s = self.sandbox.connect_tcp(FEED_PORT, timeout, interval=0.05, what="quarn's position listener")
        s.settimeout(20)
        self.feeds.append(s)
        return s

    def deliver(self, feed, epoch, since=None, timeout=6.0, **match):
        """Writes one epoch and waits for the position report carrying its coordinates."""
        since = self.server.mark() if since is None else since
        exp = epoch.expected()
        feed.sendall(epoch.data)
        return self.server.wait_for(
            "position",
            lambda e: "lat" in e and coordinates_close(e, exp)
            and all(e.get(k) == v for k, v in match.items()),
            timeout, since)


def check_record(ev, epoch, report_kind=1):
    """Every check of one position report against the epoch it was made from."""
    for flag in ("crc_ok", "length_ok", "air_crc_ok", "air_length_ok", "uuid_ok", "func_ok"):
        assert ev.get(flag), f"{flag} failed: {ev}"
    assert "error" not in ev, ev
    assert (ev["id"], ev["version"], ev["offset"], ev["flag"]) == (IMEI, "1", 0, "0"), ev
    assert ev["time2"] == ev["time"] and abs(ev["time"] - ev["t"]) <= 5, ev
    exp = epoch.expected()
    assert coordinates_close(ev, exp), (ev, exp)
    got = {k: ev[k] for k in ("speed", "course", "nofix", "fixclass")}
    assert got == {k: exp[k] for k in got}, (got, epoch.rmc, epoch.gga)
    assert ev["report_kind"] == report_kind, ev


def coordinates_close(ev, exp):
    """Microdegrees within one unit: truncation of the same value computed in C++ and
    Python may differ in the last place."""
    return abs(ev["lat"] - exp["lat"]) <= 1 and abs(ev["lon"] - exp["lon"]) <= 1
