"""What the fault tests measure on a live daemon: its descriptors, its memory, its CPU time,
and the stream of numbered sentences its outputs deliver (see outputs_rig)."""
import os
import socket
import time
from pathlib import Path

from outputs_rig import SENTENCE
from sandbox import recv_each, wait_for


def descriptors(pid: int) -> list[str]:
    """What the process's descriptors refer to ("socket:[..]", "/dev/null", ...), sorted."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return sorted(found)


def kinds(pid: int) -> dict[str, int]:
    """How many descriptors of each kind ("socket", "pipe", a path) the process holds."""
    count: dict[str, int] = {}
    for target in descriptors(pid):
        kind = target.split(":", 1)[0] if target.endswith("]") else target
        count[kind] = count.get(kind, 0) + 1
    return count


def connections_from_tests(pid: int) -> int:
    """How many connections the process holds that it accepted from this test process's own
    local sockets, answered or not. Such a connection belongs to the test's network namespace
    (the connecting side's), the process's own sockets to the sandbox's."""
    held = {t[len("socket:["):-1] for t in descriptors(pid) if t.startswith("socket:[")}
    lines = Path("/proc/self/net/unix").read_text().splitlines()[1:]
    return sum(1 for fields in map(str.split, lines) if len(fields) > 6 and fields[6] in held)


def at_rest(pid: int) -> dict[str, int]:
    """kinds(pid) once the process has closed every connection this test made to it."""
    wait_for(lambda: connections_from_tests(pid) == 0, what="the test's connections to be closed")
    return kinds(pid)


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def assert_rss_within(sandbox, pid: int, before_kib: int, extra_kib: int):
    """The process's resident memory grew by at most extra_kib. Under AddressSanitizer freed
    memory waits in its quarantine and the figure says nothing: there the leak check at the
    program's exit (see sandbox.py) stands in for this one."""
    if not sandbox.sanitized:
        now = rss_kib(pid)
        assert now <= before_kib + extra_kib, f"VmRSS grew from {before_kib} to {now} kB"


def cpu_seconds(pid: int) -> float:
    """User and system time the process has used so far."""
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def whole_sentences(data: bytes, may_end_cut=False) -> list[int]:
    """The numbers of a stream that must be whole sentences back to back, each once and in
    order (gaps allowed: a filter or a drop may leave some out)."""
    got, end = [], 0
    for m in SENTENCE.finditer(data):
        assert m.start() == end, f"bytes between sentences at {end}: {data[end:m.start() + 40]!r}"
        got.append(int(m.group(1)))
        end = m.end()
    rest = data[end:]
    assert not rest or (may_end_cut and b"\n" not in rest and b"$" not in rest[1:]), \
        f"a cut sentence at {end}: {rest[:80]!r}"
    assert got == sorted(set(got)), f"repeated or out of order: {got[:40]}"
    return got


def udp_numbers(peer: socket.socket, until, timeout=5.0) -> list[int]:
    """Sentence numbers of the datagrams a UDP peer receives (one whole sentence each) until
    until(numbers so far) holds."""
    got: list[int] = []

    def take(data: bytes) -> bool:
        m = SENTENCE.fullmatch(data)
        assert m, f"not one whole sentence: {data[:80]!r}"
        got.append(int(m.group(1)))
        return until(got)

    if not until(got):
        recv_each(peer, take, timeout, size=4096, missing=lambda: f"after {timeout} s only {got[-20:]}")
    return got


def udp_waiting(peer: socket.socket, quiet=0.3, timeout=10.0) -> list[int]:
    """Sentence numbers of the datagrams that arrive until none has come for `quiet` s (the
    stream must have stopped: fails when it still flows after `timeout`)."""
    got: list[int] = []
    peer.settimeout(quiet)
    deadline = time.monotonic() + timeout
    while True:
        assert time.monotonic() < deadline, f"still arriving after {timeout} s: {got[-5:]}"
        try:
            data = peer.recv(4096)
        except socket.timeout:
            return got
        m = SENTENCE.fullmatch(data)
        assert m, f"not one whole sentence: {data[:80]!r}"
        got.append(int(m.group(1)))
