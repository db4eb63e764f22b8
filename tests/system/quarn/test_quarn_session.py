"""quarn against an independently written tracking server: init, login, positions that
decode to the fed coordinates, keep-alives, refusals."""

import hashlib
import syslog

from quarn_rig import IMEI, PASSWORD, USERNAME, check_record, load_epochs


def test_full_session_delivers_every_fed_position(rig):
    """A car on the road (u-blox 8, GN talker): one report per epoch, each with valid
    checksums on both frames, a fresh UUID and the next air sequence number."""
    epochs = load_epochs("nl2008u.log")
    rig.start()
    init = rig.server.wait_for("init", timeout=10)
    assert (init["id"], init["hash_ok"]) == (IMEI, True), init
    login = rig.server.wait_for("login")
    assert (login["id"], login["name"], login["hash_ok"]) == (IMEI, USERNAME, True), login
    since = rig.wait_logged_in()

    feed = rig.feed()
    reports = [rig.deliver(feed, ep) for ep in epochs]
    for ep, ev in zip(epochs, reports):
        check_record(ev, ep)
    assert [e["n"] for e in rig.server.events("position", since)] == [e["n"] for e in reports]
    assert len({e["uuid"] for e in reports}) == len(reports)
    seqs = [e["seq"] for e in reports]
    assert all((b - a) % 256 == 1 for a, b in zip(seqs, seqs[1:])), seqs
    assert {e["conn"] for e in reports} == {login["conn"]}

    # No new position: the client only keeps the line alive.
    quiet = rig.server.mark()
    rig.server.wait_for("keepalive", since=quiet, count=2, timeout=5)
    assert rig.server.events("position", quiet) == []


def test_talkers_sentence_order_and_lost_fix(rig):
    """A GLONASS mouse: GGA before RMC, GN/GL/GP talkers mixed, and at the end a lost fix
    (status V, quality 0, empty HDOP): no-fix flag 1, fix class 1, coordinates still sent."""
    epochs = load_epochs("ch-4711.log")
    chosen = epochs[:2] + [e for e in epochs if e.rmc[0] == "$GLRMC"][:1] + epochs[-2:]
    assert chosen[-1].rmc[2] == "V" and chosen[-1].gga[6] == "0"
    rig.start_logged_in()
    feed = rig.feed()
    for ep in chosen:
        check_record(rig.deliver(feed, ep), ep)


def test_keepalives_every_interval_without_positions(rig):
    rig.start_logged_in(interval=2)
    since = rig.server.mark()
    rig.server.wait_for("keepalive", since=since, count=3, timeout=10)
    alive = [e["t"] for e in rig.server.events("keepalive", since)]
    gaps = [b - a for a, b in zip(alive, alive[1:])]
    assert all(1.5 <= g <= 3.5 for g in gaps), gaps
    assert rig.server.events("position", since) == []


def test_wrong_password_is_refused_and_login_retried_with_new_nonce(rig):
    rig.server.password = b"not-the-password"
    mark = rig.sandbox.log_mark()
    rig.start()
    feed = rig.feed()
    feed.sendall(load_epochs("nl2008u.log")[0].data)
    rig.server.wait_for("login", count=3, timeout=10)
    logins = rig.server.events("login")
    assert not any(e["hash_ok"] for e in logins)
    # Each login is salted afresh, and the hash is the one for the configured password.
    assert len({e["nonce"] for e in logins}) == len(logins)
    for e in logins:
        assert e["hash"] == hashlib.sha256((PASSWORD + e["nonce"]).encode()).hexdigest()
    rig.sandbox.wait_log("Sending messages failed: Login failed", syslog.LOG_ERR, start=mark)
    # Never logged in: neither positions nor keep-alives went out.
    assert rig.server.events("position") == [] and rig.server.events("keepalive") == []
    rig.assert_alive()


def test_refused_init_is_resent_then_accepted(rig):
    rig.server.init_answer = "IN0"
    mark = rig.sandbox.log_mark()
    rig.start()
    rig.server.wait_for("init", count=2, timeout=10)
    rig.sandbox.wait_log("Sending messages failed: Init failed", syslog.LOG_ERR, start=mark)
    rig.sandbox.wait_log("Resending init string", syslog.LOG_INFO, start=mark)
    assert rig.server.events("login") == []
    rig.server.init_answer = "check"
    rig.wait_logged_in(timeout=10)
    feed = rig.feed()
    ep = load_epochs("nl2008u.log")[3]
    check_record(rig.deliver(feed, ep), ep)
