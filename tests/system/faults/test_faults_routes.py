"""Routes flapping about 100 times a second in the sandbox's network namespace: sentrad
restarts its GPS targets and quarn its server connection at most once a second, both stay
responsive, lose nothing they hold and end with the descriptors and memory they had."""
import socket
import time

from faults_rig import assert_rss_within, descriptors, kinds, rss_kib, udp_numbers, udp_waiting
from quarn_rig import load_epochs
from sandbox import wait_for

# About 100 route changes a second for two seconds, through one "ip" reading its commands.
FLAP = ("for i in $(seq 100); do echo 'route add 10.9.0.0/16 dev lo'; "
        "echo 'route del 10.9.0.0/16 dev lo'; sleep 0.02; done | ip -batch -")
QUEUE_EMPTY = b"Buflen = 0\nQueue len = 0\n"


def flap(sandbox):
    return sandbox.spawn(["sh", "-c", FLAP])


def test_sentrad_under_flapping_routes(sandbox, outputs):
    peer = sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    p = outputs.start(f"udp_target = 0,127.0.0.1:{peer.getsockname()[1]}\n")
    outputs.feed(interval=0.05)
    got = udp_numbers(peer, lambda g: len(g) >= 5)
    before, rss_before = kinds(p.pid), rss_kib(p.pid)
    mark = sandbox.log_mark()
    started = time.monotonic()
    flapper = flap(sandbox)
    while flapper.alive():
        reply = outputs.admin("gps_queue", lambda b: b.endswith(b"\n") and b"Queue len" in b, timeout=2)
        assert reply.startswith(b"Buflen = "), reply
        time.sleep(0.2)
    took = time.monotonic() - started
    assert flapper.returncode == 0, flapper.stderr_text()
    outputs.close()                                   # the feed stops; what was sent arrives
    got += udp_waiting(peer, quiet=1.5)
    rereads = sandbox.count_logs("Routing table changed, restarting GPS targets", start=mark)
    assert 1 <= rereads <= took + 2, f"{rereads} restarts in {took:.1f} s"
    assert got == list(range(outputs.sent)), "sentences lost or repeated"
    # The sockets re-created, none more (the daemon may still hold the last admin client).
    wait_for(lambda: kinds(p.pid) == before, what=f"the descriptors as before: {before}")
    assert_rss_within(sandbox, p.pid, rss_before, 1024)
    assert p.alive()


def test_quarn_under_flapping_routes(sandbox, quarn):
    quarn.start_logged_in()
    feed = quarn.feed()
    epochs = load_epochs("nl2008u.log")
    quarn.deliver(feed, epochs[0])
    before, rss_before = len(descriptors(quarn.proc.pid)), rss_kib(quarn.proc.pid)
    mark = sandbox.log_mark()
    started = time.monotonic()
    flapper = flap(sandbox)
    assert flapper.wait(10) == 0, flapper.stderr_text()
    took = time.monotonic() - started
    since = quarn.server.mark()
    restarts = sandbox.count_logs("Routing table changed, restarting connection", start=mark)
    assert 1 <= restarts <= took + 2, f"{restarts} restarts in {took:.1f} s"
    # Logged in again once the routes rest (a keep-alive goes out only then); a position
    # read while the link restarts is dropped by design, one read now is reported.
    quarn.server.wait_for("keepalive", since=since, timeout=10)
    quarn.deliver(feed, epochs[1])
    assert len(descriptors(quarn.proc.pid)) == before
    assert_rss_within(sandbox, quarn.proc.pid, rss_before, 1024)
    quarn.assert_alive()
