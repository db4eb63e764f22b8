#!/usr/bin/python3
"""Fan-out: sentrad against Debian's gpsd, the same receiver stream to 20 TCP clients each.

Each daemon runs alone in a fresh system-test sandbox (never on the host) and reads a real
receiver capture (sim/data/receivers/nl2008u.log, its '#' header stripped, CR LF line ends)
from a pty, written round and round as fast as the pty takes it, i.e. as fast as the daemon
reads. 20 clients on loopback take the whole stream:
  - sentrad: a tcp_server output without filter; the clients just connect;
  - gpsd (-n -N, reading the pty itself, read-only, speed fixed so it does not hunt): the
    clients ask for the raw NMEA stream with ?WATCH={"enable":true,"raw":1}, as gpspipe -r.
gpsd runs in an IPC namespace of its own, so its shared-memory exports stay in the sandbox.

Printed per daemon: CPU seconds (user + system, /proc/<pid>/stat) per 10,000 sentences
delivered to all clients, peak resident memory (VmHWM), the rate reached, sentences lost,
and the delay from the receiver's byte to a client, measured with single sentences written
at odd moments after the load (sentrad batches its queue once a second, so its delay lies
between 0 and about 1 s; gpsd forwards at once). Then the ratios sentrad/gpsd.
A benchmark: it prints figures and never fails on them.

Usage: bench/fanout/fanout.py [--sentences N] [--clients N] [--samples N] [--only sentrad|gpsd]
"""
import argparse
import os
import select
import selectors
import signal
import statistics
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "system"))
sys.path.insert(0, str(REPO / "sim" / "demo"))
from sandbox import Sandbox, wait_for  # noqa: E402
from receiver import load_capture  # noqa: E402

CAPTURE = REPO / "sim" / "data" / "receivers" / "nl2008u.log"
GPSD = "/usr/sbin/gpsd"
PORT = 2947
CLK_TCK = os.sysconf("SC_CLK_TCK")

SENTRAD_CONF = """[watchdog]
start = no
[gpio]
gpio_ign = 0
gpio_but = 0
gpio_mode = 0
gpio_power = 0
gpio_status = 0
[gps]
start = no
device = {device}
baudrate = 9600
tcp_server = 0,127.0.0.1:{port}
"""


def nmea(body: str) -> bytes:
    """A sentence with its checksum, as a receiver writes it."""
    check = 0
    for c in body.encode():
        check ^= c
    return b"$%s*%02X\r\n" % (body.encode(), check)


def cpu_seconds(pid: int) -> float:
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK      # utime + stime


def peak_rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


class Clients:
    """N TCP clients read by one thread: sentence counts per client ("$G" starts), and the
    first time client 0 saw each probe text."""

    def __init__(self, socks):
        self.socks = socks
        self.counts = [0] * len(socks)
        self.seen = {}                      # probe text -> monotonic time
        self.probing = False                # client 0 looks for probes (after the load)
        self._tail = [b""] * len(socks)
        self._probe_buf = b""
        self._sel = selectors.DefaultSelector()
        for i, s in enumerate(socks):
            s.setblocking(False)
            self._sel.register(s, selectors.EVENT_READ, i)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(2)
        self._sel.close()

    def least(self) -> int:
        return min(self.counts)

    def _run(self):
        while not self._stop.is_set():
            for key, _ in self._sel.select(0.1):
                i = key.data
                try:
                    data = key.fileobj.recv(262144)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    self._sel.unregister(key.fileobj)
                    continue
                now = time.monotonic()
                # "$G" only ever starts a sentence; the previous chunk's last byte catches a
                # start cut between two reads.
                self.counts[i] += (self._tail[i] + data).count(b"$G")
                self._tail[i] = data[-1:]
                if i == 0 and self.probing:
                    *lines, self._probe_buf = (self._probe_buf + data).split(b"\n")
                    for line in lines:
                        if b"probe " in line:
                            text = line[line.index(b"probe "):].split(b"*")[0]
                            self.seen.setdefault(text, now)


def write_all(fd: int, data: bytes, stop=None):
    """Writes into the pty master as fast as the daemon reads the slave."""
    view = memoryview(data)
    while view and not (stop and stop.is_set()):
        try:
            view = view[os.write(fd, view[:65536]):]
        except BlockingIOError:
            select.select([], [fd], [], 0.002)


def write_paced(fd: int, stream: bytes, per_copy: int, copies: int, rate: float, stop):
    """Writes `copies` copies of the stream, at `rate` sentences a second (0: as fast as
    the pty takes them)."""
    if rate <= 0:
        write_all(fd, stream * copies, stop)
        return
    t0, sent = time.monotonic(), 0
    while sent < copies and not stop.is_set():
        due = min(copies, int((time.monotonic() - t0) * rate / per_copy) + 1)
        if due > sent:
            write_all(fd, stream * (due - sent), stop)
            sent = due
        time.sleep(0.005)


@dataclass
class Result:
    name: str
    sentences: int = 0
    received: int = 0
    seconds: float = 0.0
    cpu: float = 0.0
    hwm_kib: int = 0
    delays: list = field(default_factory=list)
    note: str = ""

    @property
    def cpu_per_10k(self) -> float:
        return self.cpu / self.received * 10000 if self.received else float("nan")


def start_sentrad(sb, device):
    sb.write_file("/etc/tessaro.conf", SENTRAD_CONF.format(device=device, port=PORT))
    mark = sb.log_mark()
    sb.spawn([sb.bin("sentrad"), "-f"], devsim=True)
    sb.wait_log("Starting main loop", ident="sentrad", start=mark, timeout=10)
    return sb.host_pid(int(sb.read_file("/var/run/sentrad.pid")))


def start_gpsd(sb, device):
    # -b: never write to the receiver; -s: no speed hunting on the pty; --ipc: gpsd's
    # shared-memory segments (NTP and its export) must not reach the host's IPC namespace.
    p = sb.spawn(["unshare", "--ipc", GPSD, "-n", "-N", "-b", "-s", "9600", "-S", str(PORT),
                  "-P", "/var/run/gpsd.pid", device])
    wait_for(lambda: sb.exists("/var/run/gpsd.pid"), timeout=10, what="gpsd's pid file")
    return p.pid


def connect_clients(sb, n, gpsd):
    socks = []
    for _ in range(n):
        s = sb.connect_tcp(PORT, timeout=10)
        if gpsd:
            s.sendall(b'?WATCH={"enable":true,"raw":1}\n')
        socks.append(s)
    return socks


def measure(name, start, args, stream, per_copy) -> Result:
    copies = max(1, -(-args.sentences // per_copy))
    res = Result(name, sentences=copies * per_copy)
    with Sandbox() as sb:
        master, device = sb.pty()
        os.set_blocking(master, False)
        pid = start(sb, device)
        clients = Clients(connect_clients(sb, args.clients, name == "gpsd"))
        try:
            # Warm-up: one copy, until every client has it (gpsd has synced to the stream,
            # sentrad has drained once), so the figures are about the steady state.
            write_all(master, stream)
            wait_for(lambda: clients.least() >= per_copy - 5, timeout=15, interval=0.05,
                     what=f"{name}'s clients to get the warm-up")
            time.sleep(1.5)
            base = list(clients.counts)
            cpu0, t0 = cpu_seconds(pid), time.monotonic()
            stop_writer = threading.Event()
            writer = threading.Thread(target=write_paced, args=(master, stream, per_copy,
                                                                copies, args.rate, stop_writer))
            writer.start()
            last, last_change = -1, time.monotonic()
            while True:
                got = min(c - b for c, b in zip(clients.counts, base))
                if got >= res.sentences:
                    break
                if got != last:
                    last, last_change = got, time.monotonic()
                elif not writer.is_alive() and time.monotonic() - last_change > 3:
                    break                   # sentences lost: stop waiting for them
                if time.monotonic() - t0 > args.timeout:
                    res.note = (f"gave up after {args.timeout:.0f} s; {name} was in "
                                f"{Path(f'/proc/{pid}/wchan').read_text() or 'user space'}")
                    break
                time.sleep(0.01)
            res.seconds = time.monotonic() - t0
            res.cpu = cpu_seconds(pid) - cpu0
            res.received = got
            if writer.is_alive():
                stop_writer.set()
            writer.join()
            clients.probing = True
            # Delay: single sentences at moments that fall all over the one-second drain.
            for n in range(args.samples):
                text = b"probe %05d" % n
                sentence = nmea("GPTXT,01,01,02," + text.decode())
                sent = time.monotonic()
                write_all(master, sentence)
                try:
                    wait_for(lambda: text in clients.seen, timeout=3, interval=0.001,
                             what="the probe")
                    res.delays.append(clients.seen[text] - sent)
                except AssertionError:
                    pass
                time.sleep(0.137 + 0.29 * (n % 3))
            res.hwm_kib = peak_rss_kib(pid)
        finally:
            clients.stop()
    return res


def report(results):
    print(f"{'daemon':<8} {'sentences':>10} {'missing':>7} {'seconds':>8} {'rate/s':>9} "
          f"{'CPU s/10k':>10} {'VmHWM kB':>9} {'delay ms min/median/max':>24}")
    for r in results:
        d = sorted(r.delays)
        delay = (f"{d[0] * 1000:.1f}/{statistics.median(d) * 1000:.1f}/{d[-1] * 1000:.1f}"
                 if d else "n/a")
        print(f"{r.name:<8} {r.sentences:>10} {r.sentences - r.received:>7} {r.seconds:>8.2f} "
              f"{r.received / r.seconds if r.seconds else 0:>9.0f} {r.cpu_per_10k:>10.3f} "
              f"{r.hwm_kib:>9} {delay:>24}")
        if r.note:
            print(f"{'':<8} {r.note}")
    by = {r.name: r for r in results}
    if "sentrad" in by and "gpsd" in by:
        s, g = by["sentrad"], by["gpsd"]
        cpu = s.cpu_per_10k / g.cpu_per_10k if g.cpu_per_10k else float("nan")
        mem = s.hwm_kib / g.hwm_kib if g.hwm_kib else float("nan")
        print(f"sentrad/gpsd: CPU per sentence {cpu:.2f}, peak memory {mem:.2f}")


class Stop(Exception):
    pass


def _stop(signum, _frame):
    raise Stop(signal.Signals(signum).name)


def main():
    # SIGTERM and SIGHUP unwind like Ctrl-C, so that the sandbox is always removed.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _stop)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sentences", type=int, default=100000, help="sentences per daemon")
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--rate", type=float, default=0,
                    help="sentences per second written (default 0: as fast as the pty takes)")
    ap.add_argument("--samples", type=int, default=15, help="delay samples per daemon")
    ap.add_argument("--timeout", type=float, default=60,
                    help="seconds a daemon gets for the load before the figures are taken")
    ap.add_argument("--only", choices=("sentrad", "gpsd"))
    args = ap.parse_args()

    stream = load_capture(CAPTURE)
    per_copy = stream.count(b"$G")
    print(f"capture {CAPTURE.name}: {per_copy} sentences, {len(stream)} bytes per copy; "
          f"{args.clients} clients per daemon; {os.cpu_count()} CPUs", flush=True)
    results = []
    daemons = [("sentrad", start_sentrad), ("gpsd", start_gpsd)]
    for name, start in daemons:
        if args.only and name != args.only:
            continue
        if name == "sentrad" and not Path(Sandbox().build / "bin" / "sentrad").exists():
            print("sentrad not built: skipped")
            continue
        if name == "gpsd" and not os.access(GPSD, os.X_OK):
            print("gpsd not installed: skipped")
            continue
        print(f"running {name} ...", flush=True)
        try:
            results.append(measure(name, start, args, stream, per_copy))
        except (KeyboardInterrupt, Stop):
            print("interrupted")
            break
    report(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
