"""Clients of a GPS TCP server reset their connection while the daemon is writing to them
(one with a full socket and a held tail, one reading): the others keep getting every
sentence, whole and in order, and the dead clients' descriptors are closed."""
import socket
import struct
import threading

from faults_rig import descriptors, whole_sentences
from outputs_rig import numbers
from sandbox import recv_until, wait_for


def reset(c: socket.socket):
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


class Reader(threading.Thread):
    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock, self.data, self.stop = sock, bytearray(), threading.Event()
        self.start()

    def run(self):
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return
            self.data += chunk


def test_peers_reset_mid_write_leave_the_others_whole_sentences(sandbox, outputs):
    sandbox.run(["sh", "-c", "echo '4096 16384 65536' > /proc/sys/net/ipv4/tcp_wmem"], check=True)
    port = outputs.free_port(lambda: sandbox.socket(socket.AF_INET, socket.SOCK_STREAM))
    p = outputs.start(f"tcp_server = 0,127.0.0.1:{port}\n")
    before = len(descriptors(p.pid))
    keepers = [Reader(outputs.client(port)) for _ in range(2)]
    stuck = outputs.client(port, rcvbuf=2048)        # never reads: the daemon holds its tail
    reading = outputs.client(port)
    wait_for(lambda: len(descriptors(p.pid)) == before + 4, what="four clients accepted")
    for _ in range(600):
        outputs.send_one(pad=200)                    # a burst the stuck client cannot take
    outputs.feed(interval=0.02)                      # and the stream goes on
    recv_until(reading, lambda b: len(numbers(b)) >= 50)
    reset(reading)                                   # in the middle of the stream
    reset(stuck)                                     # with its socket full
    wait_for(lambda: len(descriptors(p.pid)) == before + 2, timeout=10,
             what="the reset clients' descriptors to be closed")
    last = outputs.sent
    wait_for(lambda: all(numbers(bytes(k.data))[-1:] >= [last] for k in keepers), timeout=10,
             what="the remaining clients to get what came after the resets")
    outputs.close()
    for k in keepers:
        k.stop.set()
        k.join()
        got = whole_sentences(bytes(k.data), may_end_cut=True)
        assert got == list(range(got[0], got[-1] + 1)), "a remaining client lost sentences"
    assert p.alive()
