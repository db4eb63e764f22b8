"""Clients of a GPS TCP server that read slowly must cost the daemon nothing but memory
within a bound: the other clients, the admin socket and the timers keep their pace, and
a slow client's stream stays a sequence of whole sentences until it is dropped."""
import os
import re
import socket
import threading
import time

from outputs_rig import SENTENCE, numbers, sentence


def whole_sentences(data: bytes) -> list[int]:
    """The numbers of a stream that must consist of whole sentences in order, except that a
    connection that was dropped may end inside one."""
    got, end = [], 0
    for m in SENTENCE.finditer(data):
        assert m.start() == end, f"bytes between sentences at {end}: {data[end:m.start() + 20]!r}"
        got.append(int(m.group(1)))
        end = m.end()
    rest = data[end:]
    assert b"$" not in rest[1:] and b"\n" not in rest, f"a cut sentence glued to another: {rest[:80]!r}"
    assert got == list(range(got[0], got[0] + len(got))) if got else True, "gap or disorder"
    return got


class Reader(threading.Thread):
    """Reads a connection, either as fast as it can or `chunk` bytes every `pause` seconds,
    noting when each sentence number arrived."""

    def __init__(self, sock: socket.socket, chunk=65536, pause=0.0):
        super().__init__(daemon=True)
        self.sock, self.chunk, self.pause = sock, chunk, pause
        self.data = bytearray()
        self.arrived = {}
        self.closed = False
        self.stop = threading.Event()
        self.start()

    def run(self):
        self.sock.settimeout(0.1)
        while not self.stop.is_set():
            try:
                chunk = self.sock.recv(self.chunk)
            except socket.timeout:
                continue
            except OSError:
                self.closed = True
                return
            if not chunk:
                self.closed = True
                return
            now = time.monotonic()
            tail = len(self.data)
            self.data.extend(chunk)
            for n in numbers(bytes(self.data[max(0, tail - 300):])):
                self.arrived.setdefault(n, now)
            if self.pause:
                self.stop.wait(self.pause)

    def finish(self):
        self.stop.set()
        self.join()


def test_slow_readers_delay_neither_other_clients_nor_the_admin_socket(sandbox, outputs):
    # Socket buffers of a few kB in the sandbox's network namespace, as on a device with a
    # slow link: a slow reader's buffers are full within a second.
    sandbox.run(["sh", "-c", "echo '4096 16384 65536' > /proc/sys/net/ipv4/tcp_wmem"], check=True)
    port = outputs.free_port(lambda: sandbox.socket(socket.AF_INET, socket.SOCK_STREAM))
    outputs.start(f"tcp_server = 0,127.0.0.1:{port}\n")
    slow = [Reader(outputs.client(port, rcvbuf=1024), chunk=1000, pause=0.45) for _ in range(2)]
    honest = Reader(outputs.client(port))
    sent_at = {}
    round_trips = []
    stop = threading.Event()

    def feed():
        # About 30 kB a second of 200-byte sentences, far more than the slow ones read.
        while not stop.is_set():
            n = outputs.sent
            sent_at[n] = time.monotonic()
            os.write(outputs.master, sentence(n, pad=180, kind=b"GSV"))
            outputs.sent += 1
            time.sleep(0.006)

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        end = time.monotonic() + 6
        while time.monotonic() < end:
            started = time.monotonic()
            reply = outputs.admin("gps_queue", lambda b: b"Queue len = " in b and b.endswith(b"\n"))
            round_trips.append(time.monotonic() - started)
            assert reply.startswith(b"Buflen = ")
            time.sleep(0.2)
    finally:
        stop.set()
        feeder.join()
    last = outputs.sent - 1
    deadline = time.monotonic() + 5
    while last not in honest.arrived and time.monotonic() < deadline:
        time.sleep(0.1)
    for r in slow + [honest]:
        r.finish()

    assert max(round_trips) < 1.0, f"admin replies took up to {max(round_trips):.2f} s"
    got = whole_sentences(bytes(honest.data))
    assert got == list(range(0, last + 1))
    # The drain runs once a second: a sentence waits up to a second for it, and not longer
    # for the slow clients.
    delays = [honest.arrived[n] - sent_at[n] for n in got]
    assert max(delays) < 2.0, f"the honest client got a sentence {max(delays):.2f} s late"
    for r in slow:
        whole_sentences(bytes(r.data))
        assert r.data, "a slow client got nothing at all"
    dropped = sandbox.count_logs(re.compile(r"writing failed \(\d+: Dst=127\.0\.0\.1\): Resource temporarily unavailable"))
    assert dropped <= 2
