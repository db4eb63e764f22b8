"""sentractl against the real sentrad in the sandbox.

One-shot runs go inside the sandbox, where the administration socket is at its real path.
The interactive console runs on the host on a pty of its own (a terminal for libedit) and
reaches the socket through the sandbox's directory (-s).
"""
import os
import pty
import select
import signal
import subprocess
import time

from admin_rig import AdminRig
from sandbox import Sandbox

ADMIN_SOCK = Sandbox.ADMIN_SOCK


class Terminal:
    """A program on a pty: write keys, read what the terminal shows."""

    def __init__(self, argv, env):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     start_new_session=True, close_fds=True)
        os.close(slave)
        self.screen = b""

    def keys(self, data: bytes):
        os.write(self.master, data)

    def wait_for(self, wanted: bytes, timeout=5.0) -> bytes:
        """Reads until `wanted` appears after what earlier waits consumed; returns the
        output up to and including it."""
        deadline = time.monotonic() + timeout
        while wanted not in self.screen:
            left = deadline - time.monotonic()
            assert left > 0, f"{wanted!r} not shown; the terminal shows {self.screen[-400:]!r}"
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:           # the program ended: EIO on the master
                    chunk = b""
                assert chunk, f"{wanted!r} not shown before the end; it showed {self.screen[-400:]!r}"
                self.screen += chunk
        cut = self.screen.index(wanted) + len(wanted)
        shown, self.screen = self.screen[:cut], self.screen[cut:]
        return shown

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        os.close(self.master)


class ConsoleRig:
    def __init__(self, sandbox, home):
        self.sb = sandbox
        self.home = home
        self.binary = sandbox.program("sentractl")
        self.admin = AdminRig(sandbox)
        self.terminals = []

    def close(self):
        for t in self.terminals:
            t.close()
        self.admin.close()

    def run(self, *args, input=None) -> subprocess.CompletedProcess:
        """One run inside the sandbox; the socket at its real path."""
        return self.sb.run([self.binary, *args], input=input, timeout=20)

    def socket_path(self) -> str:
        return str(self.sb.host_path(ADMIN_SOCK))

    def terminal(self, *args) -> Terminal:
        env = {"PATH": "/usr/bin:/bin", "HOME": str(self.home), "TERM": "xterm",
               "LANG": "C"}
        t = Terminal([self.binary, "-s", self.socket_path(), *args], env)
        self.terminals.append(t)
        return t
