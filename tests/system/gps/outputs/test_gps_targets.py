"""sentrad's GPS targets: a TCP target's connection with its 5 s retry and init string, file
targets rotated and compressed with the real gzip, UDP targets."""
import base64
import re
import signal
import socket
import time

from outputs_rig import numbers
from sandbox import wait_for

INIT = b"HELLO-INIT"


def consecutive(data: bytes) -> list[int]:
    got = numbers(data)
    assert got, f"no sentence in {data[:200]!r}"
    assert got == list(range(got[0], got[0] + len(got))), f"gap or disorder: {got}"
    return got


def next_change(read, since, timeout):
    """Waits until read() differs from `since`; the monotonic time and the new value."""
    value = wait_for(lambda: (v := read()) != since and v, timeout=timeout, interval=0.02,
                     what="a new TCP connection attempt")
    return time.monotonic(), value


def accept(listener: socket.socket, timeout: float) -> socket.socket:
    listener.settimeout(timeout)
    conn, _ = listener.accept()
    return conn


def test_tcp_target_retries_every_5_s_sends_init_first_and_reconnects(sandbox, outputs):
    peer = outputs.listener(listen=False)          # bound, not listening: refuses
    port = peer.getsockname()[1]
    outputs.start(f"tcp_init_str = {INIT.decode()}\ntcp_target = 0,127.0.0.1:{port}\n")
    outputs.feed()
    t1, opens = next_change(outputs.tcp_opens, 0, timeout=5)
    t2, opens = next_change(outputs.tcp_opens, opens, timeout=8)
    assert 4.5 <= t2 - t1 <= 6.5, f"retry after {t2 - t1:.2f} s"
    peer.listen(4)                                 # the next attempt, 5 s later, gets through
    conn = accept(peer, timeout=8)
    assert time.monotonic() - t2 >= 4.0
    got = outputs.read_until(conn, lambda b: len(numbers(b)) >= 5)
    assert got.startswith(INIT + b"$GPRMC,"), got[:60]
    consecutive(got[len(INIT):])

    # The peer goes away: sentrad closes, waits its 5 s and sends the init string again.
    conn.close()
    closed = time.monotonic()
    again = accept(peer, timeout=9)
    assert time.monotonic() - closed >= 4.0
    got = outputs.read_until(again, lambda b: len(numbers(b)) >= 3)
    assert got.startswith(INIT + b"$GPRMC,"), got[:60]
    consecutive(got[len(INIT):])


def inside(sandbox, script: str) -> str:
    r = sandbox.run(["sh", "-c", script], check=True)
    return r.stdout


def inside_bytes(sandbox, script: str) -> bytes:
    """The exact bytes a script prints inside (CR LF kept)."""
    return base64.b64decode(inside(sandbox, f"({script}) | base64 -w0"))


def test_file_target_rotates_renumbers_and_compresses_with_gzip(sandbox, outputs):
    # /dev/shm is a file system of its own in the sandbox: no root-partition limits apply.
    inside(sandbox, "mkdir -p /dev/shm/gpslog && cd /dev/shm/gpslog && "
                    "echo one | gzip > gps.log.01.gz && echo two | gzip > gps.log.02.gz")
    outputs.start("file_target = 0,/dev/shm/gpslog/gps.log,300,3\n")
    outputs.feed(interval=0.05)

    def listing():
        return sorted(inside(sandbox, "ls /dev/shm/gpslog").split())

    done = ["gps.log", "gps.log.01.gz", "gps.log.02.gz", "gps.log.03.gz"]
    wait_for(lambda: listing() == done, timeout=16, interval=0.2, what=f"rotation to {done}")
    assert inside(sandbox, "cd /dev/shm/gpslog && zcat gps.log.02.gz gps.log.03.gz") == "one\ntwo\n"
    rotated = inside_bytes(sandbox, "zcat /dev/shm/gpslog/gps.log.01.gz")
    current = inside_bytes(sandbox, "cat /dev/shm/gpslog/gps.log")
    assert len(rotated) >= 300
    # Nothing lost or doubled across the rotation.
    assert consecutive(rotated + current)[0] == 0
    assert sandbox.count_logs(re.compile(r"\*\*\* .*GPS logfile.*")) == 0


def test_file_target_waits_for_the_system_to_be_up(sandbox, outputs):
    outputs.start("file_target = 0,/var/log/gps/gps.log\n", system_up=False)
    outputs.feed()
    sandbox.wait_log("SYS not up, do not open file_target yet")
    sandbox.write_file("/var/run/tessaro.run", "")
    # Reopened 5 s after a delivery found it closed; its directory is created.
    path = sandbox.host_path("/var/log/gps/gps.log")
    wait_for(lambda: path.exists() and numbers(path.read_bytes()), timeout=9, what="the log file")
    consecutive(path.read_bytes())


def test_udp_target_gets_one_datagram_per_message(sandbox, outputs):
    peer = sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    outputs.start(f"udp_target = 0,127.0.0.1:{peer.getsockname()[1]}\n")
    outputs.feed()
    peer.settimeout(5)
    got = [peer.recv(2000) for _ in range(5)]
    assert all(len(numbers(d)) == 1 and d.endswith(b"\r\n") for d in got), got
    consecutive(b"".join(got))


def test_sigusr2_lists_the_connections_in_the_log(sandbox, outputs):
    peer = sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    port = peer.getsockname()[1]
    p = outputs.start(f"udp_target = 3,127.0.0.1:{port}\nfile_target = 0,/dev/shm/g.log,1000,2,bzip2\n")
    mark = sandbox.log_mark()
    p.signal(signal.SIGUSR2)
    rule = "=" * 71
    sandbox.wait_logs(rule, 2, start=mark)
    lines = [l.text for l in sandbox.logs()[mark:] if l.ident == "sentrad"]
    first = lines.index(rule)
    assert lines[first + 1] == "CONN: file /dev/shm/g.log, limit 1000, rotate 2, command bzip2"
    assert re.fullmatch(rf"CONN: udp  +\d+         0\.0\.0\.0:0     <<>       127\.0\.0\.1:{port:<5} \(no ID\)",
                        lines[first + 2]), lines[first + 2]
    assert lines[first + 3] == rule
