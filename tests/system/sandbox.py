"""The system-test sandbox: the real programs run in private Linux namespaces, never on the host.

A Sandbox owns one host temp directory (/tmp/tessaro-sandbox-<pid>-<random>) and one set of fresh
mount, network, PID and IPC namespaces (plus a user namespace when the test runs as an ordinary user).
Its PID 1 is sandbox_init.py. Inside, /dev, /etc, /var (with /run the same as /var/run) and /tmp
are directories of the temp directory, so the test reaches every file and Unix socket of the
sandbox through host_path(). /dev holds null, zero, full, random, urandom, tty, ptmx, pts (the
host's, so pty() slaves work inside), shm, log (the syslog receiver), gpio/ and whatever the test
creates; the host's /var/lib is visible read-only; everything else (/usr, /work...) is the host's.
Every program started inside loses CAP_SYS_TIME from its bounding set; the clocks are left alone.

stop() kills PID 1 (and with it the whole PID namespace), waits until no process of the sandbox
is left, checks that no mount reaches the temp directory and removes it.
"""
import array
import select
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import tty
from pathlib import Path

from sandbox_devsim import STATE_DIR as DEVSIM_STATE_DIR, Devsim
from sandbox_syslog import LogLine, SyslogReceiver, matches

__all__ = ["Sandbox", "Process", "LogLine", "ProcInfo"]

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
PREFIX = "tessaro-sandbox-"
BASE_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": "/tmp", "LANG": "C"}

# Host files that programs need in /etc: copied (symbolic links followed) unless listed as links.
ETC_FILES = ["ld.so.cache", "ld.so.conf", "passwd", "group", "hosts", "host.conf", "nsswitch.conf",
             "services", "protocols", "networks", "ethertypes", "gai.conf", "resolv.conf",
             "timezone", "os-release", "hostname", "shells"]
ETC_LINKS = ["localtime", "mtab"]
ETC_DIRS = ["ld.so.conf.d", "iproute2"]
DEV_NODES = ["null", "zero", "full", "random", "urandom", "tty", "ptmx"]
SANITIZER_DIR = "/var/sanitizer"   # reports of a sanitizer build's programs
VAR_DIRS = ["run", "lock", "spool", "gps", "db", "log", "tmp", "cache", "lib", "devsim"]


def build_dir() -> Path:
    return Path(os.environ.get("TESSARO_BUILD", REPO / "build")).resolve()


def wait_for(predicate, timeout=5.0, interval=0.01, what="condition"):
    """Polls predicate() until it returns something true; returns it. AssertionError on timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def recv_each(c: socket.socket, take, timeout=5.0, size=65536, missing=lambda: ""):
    """Hands what each recv() returns (a datagram, or what a stream has) to take() until take
    returns something true; fails at the deadline with missing() as the message."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        assert left > 0, missing()
        c.settimeout(left)
        try:
            data = c.recv(size)
        except socket.timeout:
            continue
        if take(data):
            return


def recv_until(c: socket.socket, done, timeout=5.0) -> bytes:
    """Reads from a stream socket until done(bytes so far) holds; fails at the deadline or
    when the peer closes first."""
    got = b""

    def take(chunk: bytes) -> bool:
        nonlocal got
        assert chunk, f"connection closed after {got[-200:]!r}"
        got += chunk
        return done(got)

    if not done(got):
        recv_each(c, take, timeout, missing=lambda: f"incomplete after {timeout} s: {got[-200:]!r}")
    return got


def _children(pid: int) -> list[int]:
    try:
        text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except OSError:
        return []
    return [int(p) for p in text.split()]


def _status(pid: int) -> dict[str, str]:
    try:
        text = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return {}
    return dict(line.split(":\t", 1) for line in text.splitlines() if ":\t" in line)


def _inside_pid(host_pid: int) -> int | None:
    nspid = _status(host_pid).get("NSpid", "").split()
    return int(nspid[-1]) if nspid else None


_asan_cache: dict[Path, str | None] = {}


def _asan_runtime(build: Path) -> str | None:
    """The AddressSanitizer runtime when `build` was configured with TESSARO_SANITIZE=ON."""
    if build not in _asan_cache:
        runtime = None
        try:
            sanitized = "TESSARO_SANITIZE:BOOL=ON" in (build / "CMakeCache.txt").read_text()
        except OSError:
            sanitized = False
        if sanitized:
            out = subprocess.run(["gcc", "-print-file-name=libasan.so"], capture_output=True,
                                 text=True).stdout.strip()
            runtime = os.path.realpath(out) if out and os.path.exists(out) else None
        _asan_cache[build] = runtime
    return _asan_cache[build]


def _safe_rmtree(root: Path):
    """Removes a tree, refusing to cross into another file system (a bind mount left behind)."""
    dev = os.lstat(root).st_dev

    def remove(path: str):
        for entry in os.scandir(path):
            st = entry.stat(follow_symlinks=False)
            if st.st_dev != dev:
                raise RuntimeError(f"{entry.path} is on another file system; not removing it")
            if entry.is_dir(follow_symlinks=False):
                remove(entry.path)
                os.rmdir(entry.path)
            else:
                os.unlink(entry.path)

    remove(str(root))
    os.rmdir(root)


def _mounts_under(root: Path) -> list[str]:
    prefix = str(root) + "/"
    found = []
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        target = line.split()[4].replace("\\040", " ")
        if target == str(root) or target.startswith(prefix):
            found.append(target)
    return found


def remove_stale_roots():
    """Removes temp directories of sandboxes whose test process died without cleaning up."""
    for path in Path(tempfile.gettempdir()).glob(PREFIX + "*"):
        m = re.match(re.escape(PREFIX) + r"(\d+)-", path.name)
        if not m or Path(f"/proc/{m.group(1)}").exists() or _mounts_under(path):
            continue
        try:
            _safe_rmtree(path)
        except OSError:
            pass


class ProcInfo:
    """One process of the sandbox as /proc shows it."""

    def __init__(self, host_pid: int, status: dict[str, str], argv: list[str]):
        self.host_pid = host_pid
        self.pid = int(status["NSpid"].split()[-1])
        self.state = status.get("State", "?")[0]
        self.name = status.get("Name", "")
        self.argv = argv

    def __repr__(self):
        return f"ProcInfo(pid={self.pid}, host_pid={self.host_pid}, state={self.state}, argv={self.argv})"


class Process:
    """A program started inside the sandbox by Sandbox.spawn()."""

    def __init__(self, popen: subprocess.Popen, argv: list[str], out: Path, err: Path):
        self._popen = popen
        self.argv = argv
        self._out, self._err = out, err
        self.pid = None            # host PID of the program
        self.pid_inside = None     # its PID inside the sandbox
        # Wait until nsenter's child has become the program (past nsenter and setpriv), so that
        # a signal sent right after spawn() reaches the program itself.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and popen.poll() is None:
            kids = _children(popen.pid)
            if kids:
                self.pid = kids[0]
                self.pid_inside = _inside_pid(self.pid)
                try:
                    exe = os.path.basename(os.readlink(f"/proc/{self.pid}/exe"))
                except OSError:
                    exe = None
                if self.pid_inside is not None and exe not in (None, "nsenter", "setpriv", "env"):
                    break
            time.sleep(0.002)

    @property
    def returncode(self):
        """Exit status; -N when the program was killed by signal N; None while running."""
        return self._popen.poll()

    def wait(self, timeout=10.0):
        return self._popen.wait(timeout)

    def alive(self) -> bool:
        return self._popen.poll() is None

    def signal(self, sig: int):
        if self.pid is None or not self.alive():
            raise ProcessLookupError(f"{self.argv[0]} is not running")
        os.kill(self.pid, sig)

    def stdout_text(self) -> str:
        return self._out.read_text(errors="replace")

    def stderr_text(self) -> str:
        return self._err.read_text(errors="replace")

    def __repr__(self):
        return f"Process({self.argv}, pid_inside={self.pid_inside}, returncode={self.returncode})"


class Sandbox:
    def __init__(self, build: Path | None = None):
        self.build = Path(build) if build else build_dir()
        self.userns = os.geteuid() != 0
        self.root: Path | None = None
        self._unshare = None
        self.init_pid = None
        self._ctl = None
        self._ctl_lock = threading.Lock()
        self._syslog = None
        self._procs: list[subprocess.Popen] = []
        self._programs: list[Process] = []
        self._fds: list[tuple[int, tuple]] = []
        self._sockets: list[socket.socket] = []
        self._pidns = None
        self._spawned = 0
        self.devsim: Devsim | None = None

    # ---- life cycle -------------------------------------------------------------------------

    def start(self):
        remove_stale_roots()
        self.root = Path(tempfile.mkdtemp(prefix=f"{PREFIX}{os.getpid()}-"))
        try:
            self._prepare_tree()
            self._syslog = SyslogReceiver(str(self.root / "dev" / "log"))
            self._start_init()
        except BaseException:
            self.stop()
            raise
        return self

    def _prepare_tree(self):
        r = self.root
        os.chmod(r, 0o755)
        dev = r / "dev"
        for d in ("pts", "shm", "gpio"):
            (dev / d).mkdir(parents=True)
        for name in DEV_NODES:
            (dev / name).touch()
        for i, name in enumerate(("stdin", "stdout", "stderr")):
            os.symlink(f"/proc/self/fd/{i}", dev / name)
        os.symlink("/proc/self/fd", dev / "fd")
        etc = r / "etc"
        etc.mkdir()
        for name in ETC_FILES:
            if os.path.isfile(f"/etc/{name}"):
                shutil.copy(f"/etc/{name}", etc / name)
        for name in ETC_LINKS:
            if os.path.islink(f"/etc/{name}"):
                os.symlink(os.readlink(f"/etc/{name}"), etc / name)
        for name in ETC_DIRS:
            if os.path.isdir(f"/etc/{name}"):
                shutil.copytree(f"/etc/{name}", etc / name, symlinks=True)
        alt = etc / "alternatives"
        alt.mkdir()
        if os.path.isdir("/etc/alternatives"):
            for entry in os.scandir("/etc/alternatives"):
                if entry.is_symlink() and not entry.name.endswith(".gz"):
                    os.symlink(os.readlink(entry.path), alt / entry.name)
        for d in VAR_DIRS:
            (r / "var" / d).mkdir(parents=True)
        (r / "tmp").mkdir()
        for d in (r / "tmp", r / "var" / "tmp"):
            os.chmod(d, 0o1777)
        (r / "ctl").mkdir()
        (r / "ctl" / "pid1-signals").touch()
        self.devsim = Devsim(r / "var" / "devsim", dev / "gpio", dev)

    def _start_init(self):
        ctl_parent, ctl_child = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        ready_r, ready_w = os.pipe()
        cmd = ["unshare", "--mount", "--net", "--pid", "--ipc", "--fork", "--kill-child",
               "--propagation", "private"]
        if self.userns:
            cmd += ["--user", "--map-root-user"]
        cmd += ["--", "/usr/bin/python3", "-I", "-S", str(HERE / "sandbox_init.py"), str(self.root),
                str(self.root / "ctl" / "pid1-signals"), str(ctl_child.fileno()), str(ready_w),
                str(HERE.parent.parent), str(self.build)]
        with open(self.root / "ctl" / "init.log", "wb") as log:
            self._unshare = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                             pass_fds=(ctl_child.fileno(), ready_w),
                                             start_new_session=True)
        ctl_child.close()
        os.close(ready_w)
        self._ctl = ctl_parent
        with os.fdopen(ready_r, "rb") as ready:
            readable, _, _ = select.select([ready], [], [], 15)
            answer = ready.readline().decode().strip() if readable else "no answer"
        if answer != "ready":
            log = (self.root / "ctl" / "init.log").read_text(errors="replace")
            raise RuntimeError(f"sandbox init failed: {answer}\n{log}")
        self.init_pid = wait_for(lambda: (_children(self._unshare.pid) or [None])[0],
                                 what="the sandbox's PID 1")
        self._pidns = os.readlink(f"/proc/{self.init_pid}/ns/pid")

    def stop(self):
        """Kills everything inside, closes what the sandbox handed out, removes the temp dir."""
        problems = []
        if self.init_pid and self.sanitized:
            problems += self._sanitizer_reports()
        if self.init_pid:
            try:
                os.kill(self.init_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for popen in [self._unshare] + self._procs:
            if popen is None:
                continue
            try:
                popen.wait(timeout=10)
            except subprocess.TimeoutExpired:
                popen.kill()
                popen.wait()
                problems.append(f"{popen.args[:3]} did not end")
        for s in self._sockets:
            s.close()
        for fd, ident in self._fds:
            try:                      # the test may have closed it and the number been reused
                st = os.fstat(fd)
                if (st.st_dev, st.st_ino, st.st_rdev) == ident:
                    os.close(fd)
            except OSError:
                pass
        self._sockets, self._fds, self._procs, self._programs = [], [], [], []
        if self._ctl:
            self._ctl.close()
            self._ctl = None
        if self._syslog:
            self._syslog.close()
            self._syslog = None
        if self._pidns:
            try:
                wait_for(lambda: not self.processes(), timeout=10, what="the sandbox's processes to end")
            except AssertionError as e:
                problems.append(str(e))
        if self.root and self.root.exists():
            mounts = _mounts_under(self.root)
            if mounts:
                problems.append(f"mounts left on the host: {mounts}")
            else:
                _safe_rmtree(self.root)
        self.init_pid = None
        if problems:
            raise RuntimeError("sandbox clean-up: " + "; ".join(problems))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- sanitizer build ----------------------------------------------------------------------

    @property
    def sanitized(self) -> bool:
        """True when the build's programs carry AddressSanitizer and UndefinedBehaviorSanitizer."""
        return _asan_runtime(self.build) is not None

    def _sanitizer_reports(self) -> list[str]:
        """Ends the build's programs that still run with SIGTERM, so that the leak check at
        their exit runs, and returns the reports the sanitizers wrote for them."""
        ours = {p.name for p in (self.build / "bin").iterdir()} if (self.build / "bin").is_dir() else set()
        for prog in self._programs:
            if prog.alive() and Path(prog.argv[0]).name in ours:
                try:
                    prog.signal(signal.SIGTERM)
                    prog.wait(10)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    pass
        found = []
        for report in sorted((self.root / SANITIZER_DIR.lstrip("/")).glob("report.*")):
            exe = report.name.split(".")[1] if report.name.count(".") >= 2 else ""
            text = report.read_text(errors="replace")
            # A leak check whose findings were all suppressed still writes its statistics.
            if exe in ours and ("ERROR:" in text or "runtime error" in text):
                found.append(f"sanitizer report {report.name}:\n{text[:4000]}")
        return found

    # ---- files ------------------------------------------------------------------------------

    def host_path(self, path: str) -> Path:
        """The host-side path of a sandbox path under /dev, /etc, /var, /run or /tmp."""
        p = os.path.normpath(path)
        if not p.startswith("/"):
            raise ValueError(f"{path}: not absolute")
        for inside, outside in (("/run", "var/run"), ("/dev", "dev"), ("/etc", "etc"),
                                ("/var", "var"), ("/tmp", "tmp")):
            if p == inside or p.startswith(inside + "/"):
                return self.root / outside / p[len(inside) + 1:]
        raise ValueError(f"{path}: not under a sandbox directory")

    def write_file(self, path: str, data: str | bytes, mode: int = 0o644) -> Path:
        host = self.host_path(path)
        host.parent.mkdir(parents=True, exist_ok=True)
        host.write_bytes(data.encode() if isinstance(data, str) else data)
        os.chmod(host, mode)
        return host

    def read_file(self, path: str) -> bytes:
        return self.host_path(path).read_bytes()

    def exists(self, path: str) -> bool:
        return os.path.lexists(self.host_path(path))

    # ---- programs ---------------------------------------------------------------------------

    def bin(self, name: str) -> str:
        """Path of a program of the build (build/bin/<name>)."""
        return str(self.build / "bin" / name)

    def _command(self, argv, env, devsim):
        cmd = ["nsenter", "-t", str(self.init_pid), "--mount", "--net", "--pid", "--ipc", "--wd=/"]
        if self.userns:
            cmd += ["--user", "--preserve-credentials"]
        cmd += ["setpriv", "--bounding-set", "-sys_time", "--"]
        full_env = dict(BASE_ENV)
        program_env = {}   # for the program only (through env), never for nsenter and setpriv
        if devsim:
            lib = self.build / "lib" / "libdevsim.so"
            if not lib.exists():
                raise FileNotFoundError(f"{lib} missing: build the devsim target")
            preload = [str(lib)]
            asan = _asan_runtime(self.build)
            if asan:
                # An AddressSanitizer program insists on its runtime coming first.
                preload.insert(0, asan)
            program_env["LD_PRELOAD"] = " ".join(preload)
            full_env["DEVSIM_DIR"] = DEVSIM_STATE_DIR
        if self.sanitized:
            # Reports go to files named after the program (stop() fails on those of the build's
            # programs); exit statuses stay as they are, so the shells and tools that inherit
            # the preloaded runtime behave for their callers as they do on the device.
            (self.root / SANITIZER_DIR.lstrip("/")).mkdir(mode=0o1777, exist_ok=True)
            os.chmod(self.root / SANITIZER_DIR.lstrip("/"), 0o1777)
            report = f"log_path={SANITIZER_DIR}/report:log_exe_name=1"
            program_env["ASAN_OPTIONS"] = f"detect_leaks=1:exitcode=0:{report}"
            program_env["UBSAN_OPTIONS"] = f"print_stacktrace=1:{report}"
            program_env["LSAN_OPTIONS"] = f"suppressions={HERE / 'lsan.supp'}"
        full_env.update(env or {})
        if program_env:
            cmd += ["env", *[f"{k}={v}" for k, v in program_env.items() if k not in (env or {})]]
        cmd += [str(a) for a in argv]
        return cmd, full_env

    def spawn(self, argv, env=None, devsim=False, stdin=None) -> Process:
        """Starts a program inside; stdout/stderr go to files read by Process.stdout_text() etc.
        env entries are added to a small base environment (PATH, HOME=/tmp, LANG=C)."""
        cmd, full_env = self._command(argv, env, devsim)
        self._spawned += 1
        stem = f"{self._spawned}-{Path(str(argv[0])).name}"
        out, err = self.root / "ctl" / f"{stem}.out", self.root / "ctl" / f"{stem}.err"
        with open(out, "wb") as o, open(err, "wb") as e:
            popen = subprocess.Popen(cmd, env=full_env, stdout=o, stderr=e,
                                     stdin=subprocess.DEVNULL if stdin is None else stdin,
                                     start_new_session=True)
        self._procs.append(popen)
        prog = Process(popen, [str(a) for a in argv], out, err)
        self._programs.append(prog)
        return prog

    def run(self, argv, timeout=10, input=None, check=False, env=None, devsim=False):
        """Runs a program inside to its end; CompletedProcess with text stdout/stderr."""
        cmd, full_env = self._command(argv, env, devsim)
        return subprocess.run(cmd, env=full_env, input=input, capture_output=True, text=True,
                              timeout=timeout, check=check, start_new_session=True)

    def processes(self) -> list[ProcInfo]:
        """Every process of the sandbox's PID namespace (PID 1 included)."""
        found = []
        for entry in os.scandir("/proc"):
            if not entry.name.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry.name}/ns/pid") != self._pidns:
                    continue
                status = _status(int(entry.name))
                argv = Path(f"/proc/{entry.name}/cmdline").read_bytes().split(b"\0")[:-1]
            except OSError:
                continue
            if "NSpid" in status:
                found.append(ProcInfo(int(entry.name), status, [a.decode(errors="replace") for a in argv]))
        return sorted(found, key=lambda p: p.pid)

    def host_pid(self, inside_pid: int) -> int | None:
        for p in self.processes():
            if p.pid == inside_pid:
                return p.host_pid
        return None

    def kill(self, inside_pid: int, sig: int):
        """Sends a signal to a process of the sandbox named by its PID inside."""
        host = self.host_pid(inside_pid)
        if host is None:
            raise ProcessLookupError(f"no process {inside_pid} in the sandbox")
        os.kill(host, sig)

    # ---- PID 1 ------------------------------------------------------------------------------

    def pid1_signals(self) -> list[int]:
        return [int(s) for s in (self.root / "ctl" / "pid1-signals").read_text().split()]

    def wait_pid1_signal(self, sig: int, timeout: float = 5.0) -> bool:
        return wait_for(lambda: sig in self.pid1_signals(), timeout,
                        what=f"signal {sig} at the sandbox's PID 1")

    # ---- syslog -----------------------------------------------------------------------------

    def logs(self) -> list[LogLine]:
        return self._syslog.lines()

    def log_mark(self) -> int:
        """Index of the next log line, for wait_log(start=...) and logs()[mark:]."""
        return len(self._syslog.lines())

    def wait_log(self, what, priority=None, timeout=5.0, ident=None, start=0) -> LogLine:
        """First log line from index `start` on whose text (without its trailing "\\n") equals
        `what` (or matches it, for a compiled re.Pattern), with that priority and ident if given."""
        line = self._syslog.wait(what, priority, ident, timeout, start)
        if line is None:
            raise AssertionError(self._missing(what, priority, timeout))
        return line

    def wait_logs(self, what, count, priority=None, timeout=5.0, ident=None, start=0) -> list[LogLine]:
        """Waits for `count` matching lines; returns all matching lines seen by then."""
        found = self._syslog.wait_count(what, count, priority, ident, timeout, start)
        if len(found) < count:
            raise AssertionError(f"{len(found)} of {count} lines. " + self._missing(what, priority, timeout))
        return found

    def count_logs(self, what, priority=None, ident=None, start=0) -> int:
        return sum(1 for l in self.logs()[start:] if matches(l, what, priority, ident))

    def _missing(self, what, priority, timeout):
        seen = "\n  ".join(str(l) for l in self.logs()) or "(none)"
        return f"no log line {what!r} (priority {priority}) within {timeout}s; received:\n  {seen}"

    # ---- sockets and ptys -------------------------------------------------------------------

    def socket(self, family=socket.AF_INET, type=socket.SOCK_STREAM, proto=0) -> socket.socket:
        """A socket created inside the sandbox's network namespace (closed at stop())."""
        with self._ctl_lock:
            self._ctl.send(f"socket {int(family)} {int(type)} {int(proto)}".encode())
            msg, anc, _flags, _addr = self._ctl.recvmsg(64, socket.CMSG_SPACE(4))
        if msg != b"ok":
            err = int(msg.split()[1]) if msg.startswith(b"err ") else 0
            raise OSError(err, os.strerror(err))
        fds = array.array("i")
        for level, kind, data in anc:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds.frombytes(data[:4])
        s = socket.socket(fileno=fds[0])
        self._sockets.append(s)
        return s

    def connect_tcp(self, port: int, timeout=5.0, interval=0.01, what=None) -> "socket.socket":
        """A TCP client inside the sandbox, connected to a port on its loopback as soon as
        something listens there (tried again until the deadline)."""
        def attempt():
            s = self.socket()
            try:
                s.connect(("127.0.0.1", port))
                return s
            except OSError:
                s.close()
                return None
        return wait_for(attempt, timeout=timeout, interval=interval, what=what or f"port {port}")

    def pty(self, raw=True) -> tuple[int, str]:
        """A pty pair: the master descriptor for the test and the slave's path, usable inside.
        Both ends stay open on the test's side until stop()."""
        master, slave = os.openpty()
        if raw:
            tty.setraw(slave)
        for fd in (master, slave):
            st = os.fstat(fd)
            self._fds.append((fd, (st.st_dev, st.st_ino, st.st_rdev)))
        return master, os.ttyname(slave)

    # ---- the programs under test and sentrad's administration socket ------------------------

    ADMIN_SOCK = "/var/spool/gpio_admin.sock"

    def program(self, name: str) -> str:
        """Path of a built program (build/bin/<name>); the test fails, never skips, when the
        build lacks it."""
        path = self.bin(name)
        if not os.access(path, os.X_OK):
            import pytest
            pytest.fail(f"{name} is not built in {self.build}")
        return path

    def admin_client(self, timeout: float = 5.0) -> "socket.socket":
        """A connection to sentrad's administration socket once the socket exists, with
        `timeout` on its reads (closed at stop())."""
        path = self.host_path(self.ADMIN_SOCK)
        wait_for(path.exists, what="the admin socket")
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sockets.append(c)
        c.connect(str(path))
        c.settimeout(timeout)
        return c


def wakeups(host_pid: int) -> int:
    """How often the process has gone to sleep and woken again (its voluntary context
    switches). A single-threaded daemon idle in its loop wakes once per timer tick, so the
    growth of this count shows ticks passing."""
    for line in Path(f"/proc/{host_pid}/status").read_text().splitlines():
        if line.startswith("voluntary_ctxt_switches:"):
            return int(line.split()[1])
    raise AssertionError(f"no context-switch count for {host_pid}")


def tcp_counter(host_pid: int, name: str) -> int:
    """A TCP counter of the network namespace the process lives in ("ActiveOpens",
    "AttemptFails", ...), from /proc/<pid>/net/snmp."""
    rows = [l.split() for l in Path(f"/proc/{host_pid}/net/snmp").read_text().splitlines()
            if l.startswith("Tcp:")]
    header, values = rows[0], rows[1]
    return int(values[header.index(name)])
