"""sentrad's digital I/O in the sandbox: GPIO lines of the device simulator, the PIC on a pty,
the shutdown and switch scripts, and an admin-socket client.

GPIO lines of the tests (the daemon's defaults where it has them): ignition 46, reset button
39, mode button 41, power output 58, status output 87, numbered inputs from 60 on.
"""
import os
import socket
import syslog
import time
from pathlib import Path

from sandbox import recv_until, wait_for

REPO = Path(__file__).resolve().parents[3]
if str(REPO / "sim" / "pic") not in os.sys.path:
    os.sys.path.insert(0, str(REPO / "sim" / "pic"))

import picsim  # noqa: E402

IGN, RESET, MODE, POWER, STATUS = 46, 39, 41, 58, 87
SHUTDOWN = "/etc/scripts.d/shutdown.sh"
SWITCH = "/etc/scripts.d/switch.sh"
NO_WATCHDOG = "[watchdog]\nstart = no\n"


class IoRig:
    def __init__(self, sandbox):
        self.sb = sandbox
        self.dev = sandbox.devsim
        self.binary = sandbox.program("sentrad")
        self.pic = None
        self.clients = []

    def close(self):
        for c in self.clients:
            c.close()
        if self.pic:
            self.pic.stop()

    def start(self, config: str, wait=True):
        """Writes the configuration and starts `sentrad -f` under the device simulator; waits
        until its main loop runs."""
        self.sb.write_file("/etc/tessaro.conf", config)
        mark = self.sb.log_mark()
        p = self.sb.spawn([self.binary, "-f"], devsim=True)
        if wait:
            self.sb.wait_log("Starting main loop", priority=syslog.LOG_INFO, ident="sentrad", start=mark)
        return p

    def start_pic(self) -> "picsim.PicSim":
        """The PIC simulator on a pty that the daemon finds as /dev/ttymxc4."""
        master, slave = self.sb.pty()
        self.sb.host_path("/dev/ttymxc4").symlink_to(slave)
        self.pic = picsim.PicSim(master).start()
        return self.pic

    def script(self, path: str, body: str):
        """An executable shell script inside the sandbox."""
        self.sb.write_file(path, "#!/bin/sh\n" + body, mode=0o755)

    def file_lines(self, path: str) -> list[str]:
        try:
            return self.sb.read_file(path).decode().splitlines()
        except FileNotFoundError:
            return []

    def wait_file_lines(self, path: str, count: int, timeout=5.0) -> list[str]:
        wait_for(lambda: len(self.file_lines(path)) >= count, timeout=timeout,
                 what=f"{count} lines in {path}")
        return self.file_lines(path)

    # -- admin socket -------------------------------------------------------------------------
    def connect(self) -> socket.socket:
        c = self.sb.admin_client()
        self.clients.append(c)
        return c

    def command(self, line: str, timeout=5.0) -> str:
        """Sends one command line on a new connection and returns the reply: everything up to
        the daemon's close, or until it has been quiet for a moment after the first bytes."""
        c = self.connect()
        c.sendall(line.encode() + b"\n")
        got = recv_until(c, lambda b: len(b) > 0, timeout)
        return (got + self._rest(c, 0.3)).decode()

    def silent(self, line: str, wait=0.5) -> bytes:
        """Sends a command that answers nothing; returns what came back within `wait` s (the
        caller expects b"")."""
        c = self.connect()
        c.sendall(line.encode() + b"\n")
        return self._rest(c, wait)

    @staticmethod
    def _rest(c, quiet: float) -> bytes:
        got = b""
        c.settimeout(quiet)
        while True:
            try:
                more = c.recv(4096)
            except (TimeoutError, socket.timeout):
                return got
            if not more:
                return got
            got += more
