"""The position feed: positions anywhere on earth, and a listener that neither spins nor
grows when its peers misbehave."""

import socket
import syslog
import time

from quarn_rig import FEED_PORT, Epoch, check_record, load_epochs, wait_until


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
