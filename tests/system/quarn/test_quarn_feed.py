"""The position feed: positions anywhere on earth, and a listener that neither spins nor
grows when its peers misbehave."""

import os
import re
import resource
import syslog
import time
from pathlib import Path

import pytest

from quarn_rig import Epoch, check_record, load_epochs


def nmea(body):
    value = 0
    for byte in body.encode():
        value ^= byte
    return "$%s*%02X\r\n" % (body, value)


def epoch(lat, ns, lon, ew):
    rmc = "GPRMC,123519,A,%s,%s,%s,%s,022.4,084.4,230394,003.1,W" % (lat, ns, lon, ew)
    gga = "GPGGA,123519,%s,%s,%s,%s,1,08,0.9,545.4,M,46.9,M,," % (lat, ns, lon, ew)
    return Epoch((nmea(rmc) + nmea(gga)).encode(), ("$" + rmc).split(","), ("$" + gga).split(","))


def test_south_and_west_are_negative_coordinates(rig):
    rig.start_logged_in()
    feed = rig.feed()
    cases = [
        (epoch("3351.000", "S", "15112.000", "E"), (-1, 1)),   # Sydney
        (epoch("4042.768", "N", "07400.360", "W"), (1, -1)),   # New York
        (epoch("3436.224", "S", "05822.896", "W"), (-1, -1)),  # Buenos Aires
        (epoch("4657.065", "N", "00726.318", "E"), (1, 1)),    # Bern
    ]
    for ep, (lat_sign, lon_sign) in cases:
        ev = rig.deliver(feed, ep)
        check_record(ev, ep)
        assert (ev["lat"] * lat_sign > 0, ev["lon"] * lon_sign > 0) == (True, True), (ev, ep.rmc)


def test_real_southern_receiver_reports_negative_latitude(rig):
    """A SiRF-II handheld recorded in Brisbane (27 S, 153 E), replayed as sentrad forwards it."""
    epochs = load_epochs("haicom-305N.log")
    assert len(epochs) > 20 and all(ep.rmc[4] == "S" and ep.rmc[6] == "E" for ep in epochs)
    rig.start_logged_in()
    feed = rig.feed()
    for ep in (epochs[0], epochs[len(epochs) // 2], epochs[-1]):
        ev = rig.deliver(feed, ep)
        check_record(ev, ep)
        assert -27300000 < ev["lat"] < -27100000 and 153000000 < ev["lon"] < 153100000, ev


def test_whole_degrees_are_signed_too(rig):
    rig.start_logged_in(coordinates="degrees")
    feed = rig.feed()
    since = rig.server.mark()
    feed.sendall(load_epochs("haicom-305N.log")[0].data)
    ev = rig.server.wait_for("position", lambda e: "lat" in e, 6.0, since)
    assert (ev["lat"], ev["lon"]) == (-27, 153), ev


def cpu_seconds(pid):
    """User plus system time the process has used, from the kernel's own counters."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def lowest_free_fd(pid):
    used = {int(name) for name in os.listdir(f"/proc/{pid}/fd")}
    return next(n for n in range(len(used) + 1) if n not in used)


def test_out_of_descriptors_the_listener_rests_and_accepts_again_later(rig):
    rig.start_logged_in()
    pid = rig.proc.pid
    # Room for exactly one more descriptor: the first feed gets it, the second cannot.
    hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free_fd(pid) + 1, hard))
    first = rig.feed()
    epochs = load_epochs("nl2008u.log")
    rig.deliver(first, epochs[0])
    mark = rig.sandbox.log_mark()
    second = rig.feed()                  # completed by the kernel, waiting in the backlog
    before = cpu_seconds(pid)
    time.sleep(2.0)                      # the claim is about time passing: no spinning
    used = cpu_seconds(pid) - before
    assert used < 0.1, f"{used:.2f} s of CPU in 2 s while out of descriptors"
    rig.sandbox.wait_log(
        "QUARN accepting a feed connection failed: Too many open files; trying again every second",
        syslog.LOG_ERR, start=mark)
    assert rig.sandbox.count_logs(re.compile("QUARN accepting a feed connection failed"), start=mark) == 1

    first.close()                        # frees the descriptor of its reader
    rig.sandbox.wait_log("QUARN accepting feed connections again", syslog.LOG_INFO, start=mark,
                         timeout=4)
    check_record(rig.deliver(second, epochs[1]), epochs[1])
    rig.assert_alive()


def test_a_fifth_feed_is_refused_and_logged(rig):
    rig.start_logged_in()
    epochs = load_epochs("nl2008u.log")
    feeds = [rig.feed() for _ in range(4)]
    rig.deliver(feeds[-1], epochs[0])    # accepted in order: all four are readers now
    mark = rig.sandbox.log_mark()
    fifth = rig.feed()
    fifth.settimeout(5)
    assert fifth.recv(1) == b"", "the fifth feed must be closed at once"
    rig.sandbox.wait_log("QUARN refusing a feed connection: 4 feeds connected already",
                         syslog.LOG_WARNING, start=mark)
    for feed in feeds:                   # the four keep working
        feed.setblocking(False)
        with pytest.raises(BlockingIOError):
            feed.recv(1)
    check_record(rig.deliver(feeds[0], epochs[1]), epochs[1])

    feeds[1].close()                     # room for one again
    replacement = rig.feed()
    check_record(rig.deliver(replacement, epochs[2]), epochs[2])
