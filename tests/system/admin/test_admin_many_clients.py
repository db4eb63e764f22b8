"""The administration socket under load: many clients at once (far more descriptors than a
select() read set holds), clients that end their side right after their command, and one that
pours out a megabyte of garbage."""
import socket
import syslog
import threading

from admin_rig import UNKNOWN, marker_config
from sandbox import recv_until, wait_for

QUEUE_EMPTY = b"Buflen = 0\nQueue len = 0\n"
CLIENTS = 2000


def read_to_end(c: socket.socket, timeout=5.0) -> bytes:
    """Everything the daemon sends until it closes the connection (or the deadline)."""
    c.settimeout(timeout)
    got = b""
    while True:
        try:
            chunk = c.recv(65536)
        except socket.timeout:
            return got + b"<no end>"
        except ConnectionResetError:
            return got + b"<reset>"
        if not chunk:
            return got
        got += chunk


def test_2000_clients_at_once_all_get_their_reply_and_then_the_end(sandbox, admin):
    p = admin.start(marker_config("m0"))
    mark = sandbox.log_mark()
    path = str(sandbox.host_path(sandbox.ADMIN_SOCK))
    admin.connect()  # waits for the socket
    clients = []
    try:
        # All connected and asked before any of them ends its side: the daemon holds them
        # all at once.
        for _ in range(CLIENTS):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            clients.append(c)
            c.connect(path)
            c.sendall(b"gps_queue")
        for c in clients:
            c.shutdown(socket.SHUT_WR)
        replies = [read_to_end(c) for c in clients]
    finally:
        for c in clients:
            c.close()
    lost = [i for i, r in enumerate(replies) if r != QUEUE_EMPTY]
    assert not lost, f"{len(lost)} clients got no reply or no end, first {lost[0]}: {replies[lost[0]]!r}"
    assert not [l for l in sandbox.logs()[mark:] if "SYSTEM:" in l.text or "admin" in l.text]
    assert p.alive()


def test_a_client_that_ends_its_side_after_the_reply_sees_the_end(sandbox, admin):
    admin.start(marker_config("m0"))
    for _ in range(4):
        c = admin.connect()
        c.sendall(b"gps_queue")
        assert recv_until(c, lambda b: b == QUEUE_EMPTY, 5.0) == QUEUE_EMPTY
        c.shutdown(socket.SHUT_WR)
        assert read_to_end(c) == b""  # closed by the daemon, nothing else sent
        c.close()


def unknown_words(sandbox, start) -> tuple[int, int, set]:
    """(log lines, unknown words they report, the words named) since start."""
    prefix = UNKNOWN.format("")
    lines = [l.text[len(prefix):] for l in sandbox.logs()[start:] if l.text.startswith(prefix)]
    words, named = 0, set()
    for text in lines:
        first, _, more = text.partition(" ... and ")
        named.add(first)
        words += 1 + (int(more.removesuffix(" more")) if more else 0)
    return len(lines), words, named


def test_a_megabyte_line_logs_a_few_lines_and_the_daemon_stays_responsive(sandbox, admin):
    p = admin.start(marker_config("m0"))
    flooder = admin.connect()
    mark = sandbox.log_mark()
    # Read 120 bytes at a time, the line is at least 8,739 unknown command words.
    line = b"A" * (1 << 20) + b"\n"
    sender = threading.Thread(target=flooder.sendall, args=(line,), daemon=True)
    sender.start()
    other = admin.connect()
    other.sendall(b"gps_queue")
    assert recv_until(other, lambda b: b == QUEUE_EMPTY, 5.0) == QUEUE_EMPTY
    sender.join(10)
    assert not sender.is_alive(), "the daemon stopped reading the flood"
    flooder.shutdown(socket.SHUT_WR)
    assert read_to_end(flooder) == b""  # all read: every word is counted by now
    wait_for(lambda: unknown_words(sandbox, mark)[1] >= 8739, what="all words to be reported")
    lines, words, named = unknown_words(sandbox, mark)
    assert lines <= 100, f"{lines} log lines for {words} words"
    assert all(set(word) == {"A"} for word in named)
    other.sendall(b"gps_queue")
    assert recv_until(other, lambda b: b == QUEUE_EMPTY, 5.0) == QUEUE_EMPTY
    assert p.alive()
