"""Driving sentrad inside the sandbox: start it, find its worker, and wait on its route watcher.

A configuration can carry a marker: an [sms] send_answer_to entry that is no phone number, which
every read of the file logs as "Not a phone number (<first letter>): <marker>". Seeing the
marker of a version of the file proves that this version was read, and that the daemon is inside
that read at that moment (it is single-threaded), which orders the test's next step after it.
"""
import re
import signal
import syslog
import time
from pathlib import Path

from sandbox import wait_for

USAGE = [
    "sentrad: [-f] [-c config] [-p pid_file]",
    "\t-c config      use this config file (default: /etc/tessaro.conf)",
    "\t-f             do not daemonize",
    "\t-h             show this help",
    "\t-p pid_file    use this pid file (default: /var/run/sentrad)",
]
ROUTE_CHANGED = "Routing table changed, restarting GPS targets"
REPARSE = "Schedule reparsing of config file"
NETLINK_ROUTE, RTNLGRP_IPV4_ROUTE_MASK = 0, 0x40


def marker_config(marker: str, extra: str = "") -> str:
    return f"[sms]\nsend_answer_to = {marker}\n{extra}"


def marker_line(marker: str) -> str:
    return f"Not a phone number ({marker[0]}): {marker}"


class SentradRig:
    def __init__(self, sandbox):
        self.sb = sandbox
        self.binary = sandbox.program("sentrad")

    def start(self, *args, config: str | None = None, wait=True, devsim=True, env=None):
        """Starts `sentrad -f <args>` (after writing /etc/tessaro.conf when config is given)
        and waits until its main loop runs."""
        if config is not None:
            self.sb.write_file("/etc/tessaro.conf", config)
        mark = self.sb.log_mark()
        p = self.sb.spawn([self.binary, "-f", *args], devsim=devsim, env=env)
        if wait:
            self.sb.wait_log("Starting main loop", priority=syslog.LOG_INFO, ident="sentrad",
                             start=mark)
        return p

    def workers(self, main_pid: int):
        """The SMS/AT worker processes (children of the daemon) as ProcInfo."""
        return [p for p in self.sb.processes()
                if p.pid not in (1, main_pid) and p.argv[:1] == [self.binary]]

    def wait_idle(self, p):
        """Waits until the daemon sleeps in its loop's select (not inside a library call)."""
        def idle():
            try:
                wchan = Path(f"/proc/{p.pid}/wchan").read_text()
            except OSError:
                return False
            return wchan.startswith(("poll_schedule_timeout", "do_select", "core_sys_select"))
        wait_for(idle, what="the daemon to wait in its loop")

    def netlink_queue_empty(self, p) -> bool:
        """True when no route message waits in the daemon's route-watch socket."""
        for line in Path(f"/proc/{p.pid}/net/netlink").read_text().splitlines()[1:]:
            f = line.split()
            # sk Eth Pid Groups Rmem Wmem ...
            if int(f[1]) == NETLINK_ROUTE and int(f[3], 16) & RTNLGRP_IPV4_ROUTE_MASK and int(f[4]):
                return False
        return True

    def route_barrier(self, p):
        """Returns once the daemon has handled every route message sent so far: its socket
        queue is empty, and a SIGUSR1 sent after that was served by the loop (the loop handles
        one thing at a time, so the read that emptied the queue has finished its logging)."""
        wait_for(lambda: self.netlink_queue_empty(p), what="the route-watch socket to drain")
        mark = self.sb.log_mark()
        p.signal(signal.SIGUSR1)
        self.sb.wait_log(REPARSE, start=mark)

    @staticmethod
    def early_in_second(limit=0.5):
        """Waits until the wall clock is early in its second, so that a few quick steps fall
        within one whole second (the route watcher's rate limit counts whole seconds)."""
        while time.time() % 1 > limit:
            time.sleep(0.02)

    @staticmethod
    def next_second():
        """Waits until the wall clock has passed into the next whole second."""
        now = int(time.time())
        while int(time.time()) == now:
            time.sleep(0.02)


def stderr_lines(p) -> list[str]:
    return p.stderr_text().splitlines()


def matching(lines, pattern: str):
    return [l for l in lines if re.fullmatch(pattern, l.text)]
