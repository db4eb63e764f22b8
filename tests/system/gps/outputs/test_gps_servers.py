"""sentrad's GPS servers and their clients, data sent back by a client, and the admin commands
"connections" and "add_connection"."""
import os
import resource
import re
import select
import signal
import socket
import syslog
import threading
import time

from outputs_rig import numbers
from sandbox import wait_for

RULE = b"=" * 71 + b"\n"


def consecutive(data: bytes) -> list[int]:
    got = numbers(data)
    assert got == list(range(got[0], got[0] + len(got))), f"gap or disorder: {got[:20]}..."
    return got


def server_port(outputs) -> int:
    return outputs.free_port(lambda: outputs.sb.socket(socket.AF_INET, socket.SOCK_STREAM))


def test_clients_get_the_stream_and_a_client_writes_through_to_the_receiver(sandbox, outputs):
    port = server_port(outputs)
    outputs.start(f"tcp_server = 1,127.0.0.1:{port}\n")
    a, b = outputs.client(port), outputs.client(port)
    outputs.feed()
    for c in (a, b):
        consecutive(outputs.read_until(c, lambda d: len(numbers(d)) >= 5))
    # Direction 1: what a client sends goes to the receiver unchanged.
    poll = b"$PUBX,40,GLL,0,0,0,0*5C\r\n"
    a.sendall(poll)
    got = b""
    deadline = time.monotonic() + 5
    while poll not in got and time.monotonic() < deadline:
        if select.select([outputs.master], [], [], 0.2)[0]:
            got += os.read(outputs.master, 4096)
    assert got == poll


def test_a_client_that_never_reads_does_not_stall_the_others(sandbox, outputs):
    # Small socket buffers in the sandbox's network namespace, so that a client that does
    # not read fills them with a few hundred kB.
    sandbox.run(["sh", "-c", "echo '4096 16384 65536' > /proc/sys/net/ipv4/tcp_wmem"], check=True)
    port = server_port(outputs)
    outputs.start(f"tcp_server = 0,127.0.0.1:{port}\n")
    stuck = outputs.client(port, rcvbuf=2048)
    reader = outputs.client(port)
    received = bytearray()
    stop = threading.Event()

    def read():
        reader.settimeout(0.2)
        while not stop.is_set():
            try:
                chunk = reader.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return
            received.extend(chunk)

    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    try:
        # About 500 kB in one go: far more than the stuck client's buffers hold. (GSV: a
        # burst of RMC sentences would also go through the time-sync pipe.)
        count = 6000
        for _ in range(count):
            outputs.send_one(pad=60, kind=b"GSV")
        sandbox.wait_log(re.compile(r"writing failed \(\d+: Dst=127\.0\.0\.1\): Resource temporarily unavailable"),
                         timeout=10)
        last = count - 1
        wait_for(lambda: numbers(bytes(received[-200:]))[-1:] == [last], timeout=5,
                 what="the reading client to get the whole stream")
    finally:
        stop.set()
        thread.join()
    got = consecutive(bytes(received))
    assert got[0] == 0 and got[-1] == count - 1
    # The stuck client was dropped: after what was buffered its connection ends.
    stuck.settimeout(5)
    while stuck.recv(65536):
        pass


def admin_reply(outputs, command: str) -> bytes:
    return outputs.admin(command, lambda b: b.count(RULE) >= 2)


def test_add_connection_adds_a_temporary_output_that_a_reread_removes(sandbox, outputs):
    peer = sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    port = peer.getsockname()[1]
    p = outputs.start("")
    outputs.feed()
    unknown = outputs.admin("add_connection udp_server 0,:2000", lambda b: b.endswith(b"\n"))
    assert unknown == b"Unknown connection type 'udp_server 0,:2000'\n"
    missing = outputs.admin("add_connection udp_target", lambda b: b.endswith(b"\n"))
    assert missing == b"Missing argument, command ignored.\n"

    reply = admin_reply(outputs, f"add_connection udp_target = 0,127.0.0.1:{port}")
    line = b"CONN: udp   0         0.0.0.0:0     -->       127.0.0.1:%-5d (no ID)\n" % port
    assert reply == b"Connection added.\n" + RULE + line + RULE
    peer.settimeout(8)                 # opened by the 5 s reopen
    assert numbers(peer.recv(2000))

    mark = sandbox.log_mark()
    p.signal(signal.SIGUSR1)
    sandbox.wait_log("Schedule reparsing of config file", start=mark)
    wait_for(lambda: admin_reply(outputs, "connections") == RULE + RULE, timeout=5,
             what="the added output to be gone")


def test_a_server_out_of_descriptors_listens_again_ten_seconds_later(sandbox, outputs):
    """Connections that exhaust the daemon's descriptors make accept fail with EMFILE: the
    server closes its socket (a pending connection would keep the loop busy) and opens it
    again 10 s later, once the connections are gone."""
    port = server_port(outputs)
    p = outputs.start(f"tcp_server = 0,127.0.0.1:{port}\n")
    in_use = len(os.listdir(f"/proc/{p.pid}/fd"))
    soft, hard = resource.prlimit(p.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (in_use + 3, hard))
    mark = sandbox.log_mark()
    clients = []
    for _ in range(6):   # 3 accepted, then EMFILE (and the socket may be closed before the 6th)
        try:
            clients.append(outputs.client(port))
        except (ConnectionRefusedError, ConnectionResetError):   # closed before or while it came
            break
    sandbox.wait_log("Accepting connection failed: Too many open files", start=mark)
    sandbox.wait_log("Closing tcp server sock", start=mark)
    for c in clients:
        c.close()
    wait_for(lambda: len(os.listdir(f"/proc/{p.pid}/fd")) <= in_use, what="the clients to be closed")
    closed = time.monotonic()
    sandbox.wait_log("Reopened tcp server socks", start=mark, timeout=15)
    assert time.monotonic() - closed < 11
    outputs.feed()
    c = outputs.client(port)
    consecutive(outputs.read_until(c, lambda d: len(numbers(d)) >= 3))
    assert sandbox.count_logs("Reopened tcp server socks", start=mark) == 1
    assert p.alive()


def test_a_full_server_refuses_further_clients_with_one_log_line(sandbox, outputs):
    """A server reachable from the network must not give every peer a descriptor and a
    pending tail: 32 clients at once, the rest closed, one warning however many knock."""
    port = server_port(outputs)
    outputs.start(f"tcp_server = 0,127.0.0.1:{port}\n")
    mark = sandbox.log_mark()
    clients = [outputs.client(port) for _ in range(32)]
    outputs.feed()
    for c in (clients[0], clients[-1]):
        consecutive(outputs.read_until(c, lambda d: len(numbers(d)) >= 2))
    for _ in range(3):
        extra = outputs.client(port)
        extra.settimeout(5)
        assert extra.recv(4096) == b"", "a 33rd client is closed at once"
        extra.close()
    line = sandbox.wait_log("tcp server port %d full (32 clients), refusing new clients" % port,
                            priority=syslog.LOG_WARNING, start=mark)
    assert line.newline
    assert sandbox.count_logs(re.compile("refusing new clients"), start=mark) == 1
    # A place that frees up is taken again.
    clients.pop().close()
    wait_for(lambda: admin_reply(outputs, "connections").count(b"CONN: tcp") == 32,
             what="the closed client to leave the listing")
    again = outputs.client(port)
    consecutive(outputs.read_until(again, lambda d: len(numbers(d)) >= 2))
