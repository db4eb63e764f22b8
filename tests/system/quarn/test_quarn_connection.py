"""The link to the tracking server: reconnects, retransmission, route changes, a server
that goes away, and the single-instance guard."""

import syslog

import pytest

from quarn_rig import IMEI, check_record, load_epochs, wait_until
from sandbox import tcp_counter, wait_for


def test_unacknowledged_positions_resent_one_per_login(rig):
    """With retransmission on, every report waits for its MA. At each new login only the
    stored report with the smallest UUID is sent again, byte for byte; an MA removes it."""
    rig.server.ack_mode = "none"
    rig.start_logged_in(retransmit="yes")
    feed = rig.feed()
    sent = [rig.deliver(feed, ep) for ep in load_epochs("nl2008u.log")[:3]]
    for stored in sorted(sent, key=lambda e: e["uuid"]):
        since = rig.server.mark()
        rig.server.drop()
        after_login = rig.wait_logged_in(since)
        again = rig.server.wait_for("position", since=since)
        assert again["n"] >= after_login, "resent before the login was accepted"
        assert (again["uuid"], again["raw"]) == (stored["uuid"], stored["raw"])
        assert rig.server.acknowledge(again)
        rig.server.wait_for("keepalive", since=after_login)

    # Everything acknowledged: a further reconnect resends nothing.
    since = rig.server.mark()
    rig.server.drop()
    after_login = rig.wait_logged_in(since)
    rig.server.wait_for("keepalive", since=after_login, count=2)
    assert rig.server.events("position", since) == []


def test_without_retransmission_nothing_is_resent(rig):
    rig.server.ack_mode = "none"
    rig.start_logged_in()
    feed = rig.feed()
    rig.deliver(feed, load_epochs("nl2008u.log")[0])
    since = rig.server.mark()
    rig.server.drop()
    after_login = rig.wait_logged_in(since)
    rig.server.wait_for("keepalive", since=after_login, count=2)
    assert rig.server.events("position", since) == []


def test_route_change_restarts_the_connection(rig):
    rig.start_logged_in()
    first = rig.server.events("connect")[-1]["conn"]
    mark, since = rig.sandbox.log_mark(), rig.server.mark()
    done = rig.sandbox.run(["ip", "route", "add", "10.9.0.0/16", "dev", "lo"], timeout=10)
    assert done.returncode == 0, done
    rig.sandbox.wait_log("Routing table changed, restarting connection",
                         syslog.LOG_INFO, start=mark)
    gone = rig.server.wait_for("disconnect", since=since)
    assert gone["conn"] == first
    rig.wait_logged_in(since)
    ep = load_epochs("nl2008u.log")[2]
    report = rig.deliver(rig.feed(), ep)
    check_record(report, ep)
    assert report["conn"] > first


def test_server_down_for_a_while_then_back(rig):
    rig.start_logged_in()
    feed = rig.feed()
    epochs = load_epochs("nl2008u.log")
    rig.deliver(feed, epochs[0])
    mark, since = rig.sandbox.log_mark(), rig.server.mark()
    rig.server.down()
    rig.sandbox.wait_log("TCP connection closed", syslog.LOG_INFO, start=mark)
    # The outage itself is the input: more intervals than the client resends its init
    # while unanswered (three), and several retry periods, every attempt refused.
    refused = tcp_counter(rig.proc.pid, "AttemptFails")
    rig.sandbox.wait_logs("Resending init string", 3, syslog.LOG_INFO, start=mark, timeout=10)
    wait_for(lambda: tcp_counter(rig.proc.pid, "AttemptFails") >= refused + 3, timeout=10,
             what="three refused connection attempts")
    rig.assert_alive()
    rig.server.up()
    rig.wait_logged_in(since, timeout=15)
    check_record(rig.deliver(feed, epochs[1]), epochs[1])


def _pidfile(sandbox):
    try:
        return sandbox.read_file("/var/run/quarn.pid").decode()
    except OSError:
        return None


def test_second_instance_is_refused(rig):
    rig.start_logged_in()
    pid = rig.proc.pid_inside
    wait_until(lambda: _pidfile(rig.sandbox) == str(pid), 5, "the PID file")
    mark = rig.sandbox.log_mark()
    second = rig.sandbox.spawn([rig.binary, "-i", IMEI])
    assert second.wait(5) == 0
    rig.sandbox.wait_log(f"QUARN daemon already running with pid {pid}",
                         syslog.LOG_INFO, start=mark)
    assert _pidfile(rig.sandbox) == str(pid)
    assert len(rig.server.events("connect")) == 1
    rig.assert_alive()
    ep = load_epochs("nl2008u.log")[6]
    check_record(rig.deliver(rig.feed(), ep), ep)


@pytest.mark.parametrize("content", ["31337", "0", "-4", "no pid here", ""])
def test_stale_pid_file_is_taken_over(rig, content):
    rig.sandbox.write_file("/var/run/quarn.pid", content)
    rig.start_logged_in()
    wait_until(lambda: _pidfile(rig.sandbox) == str(rig.proc.pid_inside), 5, "own PID file")
