"""The receiver's serial line goes away (the pty's other end is closed, as a USB receiver
unplugged) and comes back under the same name: "gps on" reads it again, and every sentence
read before the loss and sent after the return reaches the output, once, in order, with the
daemon holding no descriptor more than before."""
import os
import re
import socket

from faults_rig import descriptors, udp_numbers
from sandbox import wait_for

DEVICE = "/dev/ttyGPS0"
GPS_ON = b"GPS message processing \0started\n"


def plug(sandbox, outputs):
    """A fresh receiver pty, linked as DEVICE; the rig feeds it from now on."""
    master, slave = sandbox.pty()
    link = sandbox.host_path(DEVICE)
    if os.path.lexists(link):
        link.unlink()
    link.symlink_to(slave)
    outputs.master = master


def held(pid: int) -> list[str]:
    """The daemon's descriptors, the receiver's (a new pty each time) under one name."""
    return sorted(re.sub(r"^/dev/pts/\d+$", "receiver", d) for d in descriptors(pid))


def send(outputs, count: int):
    for _ in range(count):
        outputs.send_one()


def test_receiver_closed_and_created_again_loses_no_sentence_and_no_descriptor(sandbox, outputs):
    peer = sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    plug(sandbox, outputs)
    outputs.device = DEVICE
    p = outputs.start(f"udp_target = 0,127.0.0.1:{peer.getsockname()[1]}\n")
    send(outputs, 5)
    got = udp_numbers(peer, lambda g: len(g) >= 5)
    before = descriptors(p.pid)
    held_before = held(p.pid)
    for _ in range(3):
        mark = sandbox.log_mark()
        os.close(outputs.master)                 # the line hangs up
        sandbox.wait_log(re.compile(r"reading from GPS failed: .+"), start=mark)
        wait_for(lambda: len(descriptors(p.pid)) == len(before) - 1,
                 what="the dead line's descriptor to be closed")
        plug(sandbox, outputs)
        assert outputs.admin("gps on", lambda b: b.endswith(b"\n")) == GPS_ON
        send(outputs, 5)
        got += udp_numbers(peer, lambda g: len(g) >= 5)
        assert held(p.pid) == held_before
    assert got == list(range(outputs.sent)), got
    assert p.alive()
