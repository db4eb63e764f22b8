"""A file target's file system fills up and gets room again (a small tmpfs inside the
sandbox): the file never holds a cut sentence, writing resumes once there is room, the
other outputs lose nothing meanwhile and the daemon keeps no dead descriptor."""
import socket
import time
from pathlib import Path

from faults_rig import descriptors, udp_numbers, whole_sentences
from sandbox import wait_for

DIR = "/var/gpslog"
LOG = f"{DIR}/gps.log"
PAD = 200            # about 220 bytes a sentence: 8 KiB of room take 37 and a cut one


def test_a_full_disk_leaves_whole_sentences_and_writing_resumes_when_room_returns(sandbox, outputs):
    sandbox.host_path(DIR).mkdir(parents=True)
    # 16 KiB, half of it taken by a ballast file the test removes later.
    sandbox.run(["mount", "-t", "tmpfs", "-o", "size=16k,mode=0755", "tmpfs", DIR], check=True)
    sandbox.run(["dd", "if=/dev/zero", f"of={DIR}/ballast", "bs=4096", "count=2"], check=True)
    peer = sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    p = outputs.start(f"file_target = 0,{LOG},1000000,1\n"
                      f"udp_target = 0,127.0.0.1:{peer.getsockname()[1]}\n")
    root = Path(f"/proc/{p.pid}/root")   # the sandbox's view, tmpfs included
    log = root / LOG.lstrip("/")

    for _ in range(60):                  # 13 KiB for 8 KiB of room
        outputs.send_one(pad=PAD)
    assert udp_numbers(peer, lambda g: len(g) >= 60) == list(range(60))
    wait_for(lambda: LOG not in descriptors(p.pid), what="the full file to be closed")
    full = whole_sentences(log.read_bytes())
    assert full == list(range(len(full))) and 30 < len(full) < 60, full

    (root / DIR.lstrip("/") / "ballast").unlink()     # room again
    deadline = time.monotonic() + 12                  # reopened 5 s after a delivery finds it closed
    while LOG not in descriptors(p.pid) or whole_sentences(log.read_bytes())[-1] < outputs.sent - 1:
        assert time.monotonic() < deadline, "the file target never wrote again"
        outputs.send_one(pad=PAD)
        time.sleep(0.2)
    resumed = whole_sentences(log.read_bytes())
    assert resumed[:len(full)] == full and resumed[-1] == outputs.sent - 1
    assert udp_numbers(peer, lambda g: len(g) >= outputs.sent - 60) == list(range(60, outputs.sent))
    assert p.alive()
