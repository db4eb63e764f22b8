"""Control lines that socket outputs send back: TSCTL commands answered on the asking output,
write-through to the receiver, SHELL lines with their words as plain arguments, OUTPUT lines,
and the reply pipes across configuration re-reads."""
import re
import signal
import socket
import syslog
import time

from sandbox import wait_for
from inband_rig import gptxt, picsim, texts

SHELL_SCRIPT = """#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done > /tmp/shell.args
echo "got $#"
"""


def two_servers(inband, extra=""):
    control, through = inband.free_port(), inband.free_port()
    inband.start(f"tcp_server = 2,127.0.0.1:{control}\ntcp_server = 1,127.0.0.1:{through}\n{extra}")
    return control, through


def tsctl_texts(stream: bytes) -> list[bytes]:
    return [t[len(b"TSCTL,"):] for t in texts(stream) if t.startswith(b"TSCTL,")]


def test_tsctl_is_answered_on_the_asking_output_or_written_to_the_receiver(sandbox, inband):
    control, through = two_servers(inband)
    a, b, other = inband.client(control), inband.client(through), inband.client(control)
    time.sleep(0.3)

    a.sendall(b"TSCTL:gps_queue\r\n")
    got = inband.read_until(a, lambda s: tsctl_texts(s))
    replies = tsctl_texts(got)
    assert replies and all(len(r) <= 64 for r in replies)
    assert all(re.fullmatch(rb"\$GPTXT,TSCTL,[^*]*\*[0-9a-f]{2}\r\n", m.group(0))
               for m in re.finditer(rb"\$GPTXT,TSCTL,.*?\r\n", got))

    # A command from direction 2 is taken; the same bytes from direction 1 reach the
    # receiver exactly as sent.
    line = b"TSCTL:gpsrestart warm\r\n"
    a.sendall(line)
    sandbox.wait_log("gpio_tsctl_parse: calling cmd gpsrestart  warm", priority=syslog.LOG_DEBUG)
    restart = inband.from_receiver_line()
    assert restart.startswith(b"\xb5\x62\x06\x04") and b"TSCTL" not in restart   # the reset frame
    b.sendall(line)
    assert inband.from_receiver_line() == line
    # Nobody else saw a reply.
    other.setblocking(False)
    try:
        assert b"TSCTL" not in other.recv(65536)
    except BlockingIOError:
        pass


def test_output_lines_switch_the_output_and_never_reach_the_receiver(sandbox, inband):
    # The PIC (simulated on a pty) drives the switched output, as for "out_on"/"out_off".
    master, slave = sandbox.pty()
    sandbox.host_path("/dev/ttymxc4").symlink_to(slave)
    pic = picsim.PicSim(master).start()
    try:
        control, through = two_servers(inband, "[watchdog]\nstart = yes\n")
        b = inband.client(through)
        time.sleep(0.3)
        outputs = lambda ev: [e[1:] for e in ev if e[1] == "output"]
        b.sendall(b"OUTPUT 0:1\r\n")
        assert pic.wait_for(lambda ev: outputs(ev) == [("output", 1)])
        b.sendall(b"OUTPUT 0:0\r\n")
        assert pic.wait_for(lambda ev: outputs(ev) == [("output", 1), ("output", 0)])
        for ignored in (b"OUTPUT 0:2\r\n", b"OUTPUT 1:1\r\n", b"OUTPUT 0-1\r\n"):
            b.sendall(ignored)
            time.sleep(0.2)
        b.sendall(b"marker\r\n")
        assert inband.from_receiver_line() == b"marker\r\n"
        assert outputs(pic.events()) == [("output", 1), ("output", 0)]
    finally:
        pic.stop()


def test_shell_words_reach_the_script_as_plain_text(sandbox, inband):
    sandbox.write_file("/etc/scripts.d/shell.sh", SHELL_SCRIPT, mode=0o755)
    control, through = two_servers(inband)
    a = inband.client(control)
    time.sleep(0.3)
    a.sendall(b"SHELL: a;reboot | b $(id) `id` 'q r' \"d\" >o\r\n")
    got = inband.read_until(a, lambda s: b"got 9" in s)
    assert gptxt(b"got 9") in got
    assert sandbox.read_file("/tmp/shell.args") == b"a;reboot\n|\nb\n$(id)\n`id`\n'q\nr'\n\"d\"\n>o\n"
    assert not sandbox.exists("/tmp/o") and not sandbox.exists("/var/o")
    assert not [p for p in sandbox.processes() if p.argv[:1] == ["reboot"]]


def test_a_client_that_never_reads_replies_does_not_stall_the_others(sandbox, inband):
    control, _ = two_servers(inband)
    quiet = sandbox.socket(socket.AF_INET, socket.SOCK_STREAM)
    quiet.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    quiet.connect(("127.0.0.1", control))
    inband.sockets.append(quiet)
    reader = inband.client(control)
    time.sleep(0.3)
    # Far more reply than the quiet client's socket can hold, and it never reads.
    for _ in range(100):
        quiet.sendall(b"TSCTL:help\n")
        time.sleep(0.005)
    for n in range(5):
        inband.admin(f"gptxt still,{n}")
        inband.read_until(reader, lambda s, n=n: f"still,{n}".encode() in s, timeout=2)
    assert inband.process.alive()


def test_reply_pipes_close_with_their_output_across_rereads(sandbox, inband):
    peer = sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    inband.sockets.append(peer)
    local = inband.free_port(socket.SOCK_DGRAM)
    target = f"udp_target = 2,127.0.0.1:{peer.getsockname()[1]},127.0.0.1:{local}\n"
    inband.start(target + "[sms]\nsend_answer_to = reread\n")

    def ask():
        """One TSCTL command and its first reply. A datagram sent while the re-read has
        the target's socket closed is lost: ask again until the answer comes."""
        peer.settimeout(0)
        try:
            while True:
                peer.recv(4096)   # replies of the previous round
        except BlockingIOError:
            pass
        peer.settimeout(0.5)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            peer.sendto(b"TSCTL:gps_queue\n", ("127.0.0.1", local))
            try:
                data = peer.recv(4096)
            except TimeoutError:
                continue
            assert data.startswith(b"$GPTXT,TSCTL,"), data
            return data
        raise AssertionError("no TSCTL reply")

    ask()
    baseline = inband.open_fds()
    rounds = 25
    for n in range(rounds):
        inband.process.signal(signal.SIGUSR1)
        sandbox.wait_logs("Not a phone number (r): reread", n + 2, priority=syslog.LOG_WARNING)
        ask()
    wait_for(lambda: inband.open_fds() == baseline, what=f"{baseline} descriptors")
