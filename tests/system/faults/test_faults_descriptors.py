"""Running out of descriptors and a flood of admin clients: accepting stops without spinning
the loop, the clients already accepted are served (an SMS record, or an AT request to the
SMS worker, waiting in the backlog is taken later), the GPS stream goes on, and once the
clients are gone the daemon holds the descriptors and memory it had before."""
import os
import re
import resource
import socket
import threading
import time

from faults_rig import assert_rss_within, cpu_seconds, descriptors, kinds, rss_kib, udp_numbers, udp_waiting
from sandbox import recv_until, wait_for
from sms_rig import MODEMS, WORKER, config, record

AUTH = "+41791112233"
QUEUE_REPLY_END = b"Queue len = "


def lowest_free_fd(pid: int) -> int:
    used = {int(name) for name in os.listdir(f"/proc/{pid}/fd")}
    return next(n for n in range(len(used) + 1) if n not in used)


def limit_descriptors(pid: int, room: int):
    """Lets the process open `room` more descriptors (of the lowest numbers)."""
    old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free_fd(pid) + room, old[1]))
    return old


def ask(path: str, results: list, errors: list, until: float):
    """One admin client after the other: connect, ask, read the whole reply, close."""
    while time.monotonic() < until:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
                c.connect(path)              # waits while the backlog is full
                c.settimeout(5)
                c.sendall(b"gps_queue")
                reply = recv_until(c, lambda b: b.endswith(b"\n") and QUEUE_REPLY_END in b, 5)
                results.append(reply)
        except (OSError, AssertionError) as e:
            errors.append(repr(e))


def rude(path: str, until: float, counter: list):
    """Clients that leave at once, or ask and leave without reading the reply."""
    while time.monotonic() < until:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
            try:
                c.connect(path)              # waits while the backlog is full
                c.settimeout(5)
                if len(counter) % 2:
                    c.sendall(b"help")
            except OSError as e:
                counter.append(repr(e))
                return
        counter.append(1)


def flood(path: str, seconds: float):
    """Three clients asking and two rude ones, side by side for `seconds`: every polite
    question gets its whole reply, every rude client gets in."""
    results, errors, rudes = [], [], []
    until = time.monotonic() + seconds
    threads = [threading.Thread(target=ask, args=(path, results, errors, until), daemon=True)
               for _ in range(3)]
    threads += [threading.Thread(target=rude, args=(path, until, rudes), daemon=True) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(15)
    assert not any(t.is_alive() for t in threads), "a client still waits"
    assert errors == [] and results, errors[:5]
    assert set(rudes) == {1}, [r for r in rudes if r != 1][:3]
    assert all(r.startswith(b"Buflen = ") for r in results), [r for r in results if not r.startswith(b"Buflen")][:3]


def test_a_flood_of_admin_clients_costs_nothing_lasting(sandbox, outputs):
    peer = sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    p = outputs.start(f"udp_target = 0,127.0.0.1:{peer.getsockname()[1]}\n")
    before = descriptors(p.pid)                  # no client yet
    outputs.feed(interval=0.05)
    got = udp_numbers(peer, lambda g: len(g) >= 5)
    path = str(sandbox.host_path(sandbox.ADMIN_SOCK))
    # A first, short flood takes the heap and the buffers to their high-water marks; memory
    # that grows again with the second one is lost memory.
    flood(path, 1)
    wait_for(lambda: descriptors(p.pid) == before, what="the clients' descriptors to be closed")
    rss_before = rss_kib(p.pid)
    flood(path, 3)
    outputs.close()
    got += udp_waiting(peer, quiet=1.5)
    assert got == list(range(outputs.sent)), "the GPS stream lost sentences during the floods"
    wait_for(lambda: descriptors(p.pid) == before, what="the clients' descriptors to be closed")
    assert_rss_within(sandbox, p.pid, rss_before, 2048)
    assert p.alive()


def served(c: socket.socket) -> bool:
    """Whether a client connection gets its reply to "gps_queue"."""
    try:
        c.settimeout(5)
        c.sendall(b"gps_queue")
        return recv_until(c, lambda b: QUEUE_REPLY_END in b and b.endswith(b"\n"), 5).startswith(b"Buflen")
    except (OSError, AssertionError):
        return False


def connectable(path: str):
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        c.connect(path)
        return c
    except OSError:
        c.close()
        return None


def test_admin_socket_out_of_descriptors_rests_without_spinning_and_serves_again(sandbox, outputs):
    sandbox.devsim.set_tick_divisor(10)          # the 10 s rest before listening again: 1 s
    p = outputs.start("")
    before = kinds(p.pid)                        # no client yet
    outputs.admin("gps_queue", lambda b: QUEUE_REPLY_END in b)
    old = limit_descriptors(p.pid, 3)
    mark = sandbox.log_mark()
    path = str(sandbox.host_path(sandbox.ADMIN_SOCK))
    clients = []
    for _ in range(5):                           # 3 accepted, then the daemon is out of them
        c = connectable(path)
        if not c:
            break
        clients.append(c)
    sandbox.wait_log("Closing admin sock", start=mark)
    spent = cpu_seconds(p.pid)
    time.sleep(0.5)                              # the claim is about time passing: no spinning
    assert cpu_seconds(p.pid) - spent < 0.2
    resource.prlimit(p.pid, resource.RLIMIT_NOFILE, old)
    # The accepted clients are served; those that waited in the closed socket's backlog are not.
    answered = [served(c) for c in clients]
    assert answered[:3] == [True] * 3 and answered == sorted(answered, reverse=True), answered
    for c in clients:
        c.close()
    again = wait_for(lambda: connectable(path), timeout=8, what="the admin socket listening again")
    assert served(again)
    # The C library reconnects to syslog at the next line after a failed one: make one.
    logged = sandbox.log_mark()
    again.sendall(b"no_such_command")
    sandbox.wait_log(re.compile(".*no_such_command"), start=logged)
    again.close()
    wait_for(lambda: kinds(p.pid) == before, timeout=10, what=f"the descriptors as before: {before}")
    assert sandbox.count_logs("Closing admin sock", start=mark) == 1
    assert p.alive()


def test_an_sms_record_waiting_while_out_of_descriptors_is_taken_later(sandbox, sms):
    p = sms.start(config({}, MODEMS))
    daemon = p.pid
    path = str(sandbox.host_path("/var/run/gpio_recv.sock"))
    old = limit_descriptors(daemon, 0)
    mark = sandbox.log_mark()
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect(path)                              # completed by the kernel, in the backlog
    c.sendall(record(AUTH.encode(), b"kept"))
    sandbox.wait_log("Failed to accept SMS on socket", start=mark)
    spent = cpu_seconds(daemon)
    time.sleep(1.0)                              # the claim is about time passing: no spinning
    assert cpu_seconds(daemon) - spent < 0.2
    assert sandbox.count_logs("Failed to accept SMS on socket", start=mark) <= 3
    resource.prlimit(daemon, resource.RLIMIT_NOFILE, old)
    sandbox.wait_log(f"Received SMS from '{AUTH}': <kept>", start=mark, timeout=5)
    c.close()
    assert p.alive()


def test_the_worker_out_of_descriptors_rests_and_answers_the_waiting_request_later(sandbox, sms):
    sms.modem(0)
    sms.start(config({}, MODEMS))
    assert sms.at(0, b"at+cgmi\r").endswith(b"OK\r\n")          # serving
    worker = sandbox.host_pid(sms.worker_pid())
    old = limit_descriptors(worker, 0)
    mark = sandbox.log_mark()
    answers = []
    asker = threading.Thread(target=lambda: answers.append(sms.at(0, b"at+cgmi\r", timeout=15)), daemon=True)
    asker.start()                                  # connected by the kernel, in the backlog
    sandbox.wait_log("Failed to accept on AT socket: Too many open files", ident=WORKER, start=mark)
    spent = cpu_seconds(worker)
    time.sleep(1.0)                              # the claim is about time passing: no spinning
    assert cpu_seconds(worker) - spent < 0.2
    assert sandbox.count_logs("Failed to accept on AT socket", start=mark) <= 3
    resource.prlimit(worker, resource.RLIMIT_NOFILE, old)
    asker.join(15)
    assert answers and answers[0].endswith(b"OK\r\n"), answers
