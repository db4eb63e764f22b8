"""A throw-away root for installing the Debian package: an overlay of the host's root file system
whose writes land in a tmpfs, inside the private mount, PID, network and IPC namespaces that
scripts/package starts this test run in. dpkg, its maintainer scripts and the daemons run
chrooted into it; nothing they write reaches the host, and everything is gone when the
namespaces end.

Inside the root: /proc of the private PID namespace; a /dev of its own (null, zero, full,
random, urandom, tty bound from the host, the host's pts for pseudo-terminals, a syslog
receiver at /dev/log); empty /run and /tmp; a policy-rc.d that keeps maintainer scripts from
starting services (the tests start the daemons themselves).
"""
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
from sandbox_syslog import SyslogReceiver  # noqa: E402

DEV_NODES = ["null", "zero", "full", "random", "urandom", "tty"]
ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
       "HOME": "/root", "DEBIAN_FRONTEND": "noninteractive"}


def _mount(*args):
    subprocess.run(["mount", *args], check=True)


def in_private_namespaces() -> bool:
    """True when this process is PID 1 of its own PID namespace (as scripts/package starts it,
    together with private mount, network and IPC namespaces)."""
    return os.getpid() == 1 and os.geteuid() == 0


class ThrowAwayRoot:
    def __init__(self):
        if not in_private_namespaces():
            raise RuntimeError("run through scripts/package: the root needs private namespaces")
        self.base = Path(tempfile.mkdtemp(prefix="tessaro-root-"))
        _mount("-t", "tmpfs", "-o", "size=2g,mode=0755", "tessaro-root", str(self.base))
        for d in ("upper", "work", "root"):
            (self.base / d).mkdir()
        self.path = self.base / "root"
        _mount("-t", "overlay", "overlay", "-o",
               f"lowerdir=/,upperdir={self.base / 'upper'},workdir={self.base / 'work'}", str(self.path))
        r = self.path
        _mount("-t", "proc", "proc", str(r / "proc"))
        _mount("-t", "tmpfs", "-o", "mode=0755", "dev", str(r / "dev"))
        for name in DEV_NODES:
            (r / "dev" / name).touch()
            _mount("--bind", f"/dev/{name}", str(r / "dev" / name))
        (r / "dev" / "pts").mkdir()
        _mount("--bind", "/dev/pts", str(r / "dev" / "pts"))
        os.symlink("pts/ptmx", r / "dev" / "ptmx")
        (r / "dev" / "shm").mkdir()
        for d, mode in (("run", "0755"), ("tmp", "1777")):
            _mount("-t", "tmpfs", "-o", f"mode={mode}", d, str(r / d))
        (r / "run" / "lock").mkdir()
        policy = r / "usr/sbin/policy-rc.d"
        policy.write_text("#!/bin/sh\n# throw-away root: maintainer scripts start no service\nexit 101\n")
        policy.chmod(0o755)
        self.syslog = SyslogReceiver(str(r / "dev" / "log"))
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        self._procs: list[subprocess.Popen] = []

    def host(self, path: str) -> Path:
        """Where a path of the root is seen from the test."""
        return self.path / path.lstrip("/")

    def run(self, argv, timeout=120, check=True, env=None, input=None) -> subprocess.CompletedProcess:
        result = subprocess.run(["chroot", str(self.path), *argv], capture_output=True, text=True,
                                timeout=timeout, env={**ENV, **(env or {})}, input=input)
        if check and result.returncode != 0:
            raise AssertionError(f"{argv} exited {result.returncode}\n{result.stdout}\n{result.stderr}")
        return result

    def spawn(self, argv, env=None) -> subprocess.Popen:
        """A program of the root in the background; chroot execs it, so the PID is the program's.
        Its output goes to files beside the root (output_of())."""
        name = f"{len(self._procs)}-{Path(argv[0]).name}"
        with open(self.base / f"{name}.out", "wb") as out, open(self.base / f"{name}.err", "wb") as err:
            p = subprocess.Popen(["chroot", str(self.path), *argv], stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=err, env={**ENV, **(env or {})})
        p.output_name = name
        self._procs.append(p)
        return p

    def output_of(self, p: subprocess.Popen) -> str:
        return ((self.base / f"{p.output_name}.out").read_text(errors="replace") +
                (self.base / f"{p.output_name}.err").read_text(errors="replace"))

    def wait_log(self, what, timeout=10.0, ident=None, start=0):
        line = self.syslog.wait(what, None, ident, timeout, start)
        if line is None:
            seen = "\n  ".join(str(l) for l in self.syslog.lines()) or "(none)"
            raise AssertionError(f"no log line {what!r} within {timeout}s; received:\n  {seen}")
        return line

    def admin(self, command: str, timeout=5.0) -> bytes:
        """One command on sentrad's administration socket; the reply as it came until the
        daemon had nothing more to say for half a second."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(str(self.host("/var/spool/gpio_admin.sock")))
            s.sendall(command.encode())
            reply, deadline = b"", time.monotonic() + timeout
            s.settimeout(0.5)
            while time.monotonic() < deadline:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    if reply:
                        break
                    continue
                if not chunk:
                    break
                reply += chunk
            return reply

    def close(self):
        for p in self._procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
        self.syslog.close()
        subprocess.run(["umount", "-R", "-l", str(self.base)], check=False)
        try:
            self.base.rmdir()
        except OSError:
            pass
