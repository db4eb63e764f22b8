"""The gateway's wall clock stepped back and forward by hours (GPS time after a night on a
dead RTC, or a bad fix), through the device simulator, never on the host. Timers run on
loop ticks and keep their pace; decisions that compare wall-clock times (the message filter,
the TCP retry, the route-change limit) must neither open up, nor close for hours."""
import socket
import syslog
import time

from faults_rig import udp_numbers, udp_waiting
from quarn_rig import IMEI, load_epochs
from sandbox import wait_for

HOURS = 3 * 3600


def drain_window(outputs, peers, seconds: float):
    """Feeds 5 sentences a second for `seconds`; what each UDP peer got of them."""
    first = outputs.sent
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        outputs.send_one()
        time.sleep(0.2)
    last = outputs.sent - 1
    everything = udp_numbers(peers[0], lambda g: g and g[-1] >= last)
    assert everything == list(range(first, last + 1)), "the unfiltered output lost sentences"
    filtered = udp_waiting(peers[1])
    return everything, [n for n in filtered if n >= first]


def test_filters_and_timers_keep_working_across_clock_steps(sandbox, outputs):
    peers = []
    for _ in range(2):
        s = sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        peers.append(s)
    # RMC to the second peer at most every 2 s (a drain's burst passes together).
    outputs.start(f"udp_target = 0,127.0.0.1:{peers[0].getsockname()[1]}\n"
                  f"udp_target = 0,127.0.0.1:{peers[1].getsockname()[1]},0.0.0.0:0,id:CLK\n"
                  "filter = CLK;$GPRMC=2;?=0\n")
    for offset in (-HOURS, HOURS):              # back by hours, then forward past the host
        sandbox.devsim.set_wall_offset(offset)
        everything, passed = drain_window(outputs, peers, 3.2)
        assert passed, f"offset {offset}: the filter passed nothing"
        assert set(passed) < set(everything), f"offset {offset}: the filter passed everything"


def test_a_clock_stepped_back_holds_neither_the_tcp_retry_nor_route_changes(sandbox, outputs):
    peer = outputs.listener(listen=False)          # refuses until it listens
    outputs.start(f"tcp_target = 0,127.0.0.1:{peer.getsockname()[1]}\n")
    outputs.feed(interval=0.1)
    wait_for(outputs.tcp_opens, what="a first connection attempt")
    time.sleep(0.5)            # the refusal is noticed at one of the next deliveries (0.1 s)
    sandbox.devsim.set_wall_offset(-HOURS)
    peer.listen(4)
    peer.settimeout(8)                              # the 5 s retry, counted from the failure
    conn, _ = peer.accept()
    conn.settimeout(5)
    assert conn.recv(4096).startswith(b"$GPRMC,")

    mark = sandbox.log_mark()
    sandbox.devsim.set_wall_offset(0)
    sandbox.run(["ip", "route", "add", "10.9.0.0/16", "dev", "lo"], check=True)
    sandbox.wait_log("Routing table changed, restarting GPS targets", start=mark)
    time.sleep(1.1)                                 # out of the once-a-second limit
    sandbox.devsim.set_wall_offset(-HOURS)
    sandbox.run(["ip", "route", "del", "10.9.0.0/16", "dev", "lo"], check=True)
    sandbox.wait_logs("Routing table changed, restarting GPS targets", 2, start=mark)


def test_quarn_after_a_clock_step_back_reconnects_and_follows_route_changes(sandbox, quarn):
    quarn.configure()
    since = quarn.server.mark()
    quarn.proc = sandbox.spawn([quarn.binary, "-i", IMEI], devsim=True)
    quarn.wait_logged_in(since)
    feed = quarn.feed()
    epochs = load_epochs("nl2008u.log")
    quarn.deliver(feed, epochs[0])

    # Refused while the clock is right, then set back: the retry must not wait for hours.
    mark, since = sandbox.log_mark(), quarn.server.mark()
    quarn.server.down()
    sandbox.wait_log("TCP connection closed", syslog.LOG_INFO, start=mark)
    time.sleep(1.5)                                 # attempts refused inside the retry time
    sandbox.devsim.set_wall_offset(-HOURS)
    quarn.server.up()
    quarn.wait_logged_in(since, timeout=8)
    quarn.deliver(feed, epochs[1])

    mark = sandbox.log_mark()
    sandbox.devsim.set_wall_offset(0)
    sandbox.run(["ip", "route", "add", "10.9.0.0/16", "dev", "lo"], check=True)
    sandbox.wait_log("Routing table changed, restarting connection", start=mark)
    time.sleep(1.1)
    since = quarn.server.mark()
    sandbox.devsim.set_wall_offset(-HOURS)
    sandbox.run(["ip", "route", "del", "10.9.0.0/16", "dev", "lo"], check=True)
    sandbox.wait_logs("Routing table changed, restarting connection", 2, start=mark)
    quarn.wait_logged_in(since, timeout=8)
    quarn.deliver(feed, epochs[2])
    quarn.assert_alive()
