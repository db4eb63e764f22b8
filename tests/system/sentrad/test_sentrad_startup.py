"""sentrad start-up: options, usage text, the PID file and daemonizing."""
import errno
import os
import syslog
from pathlib import Path

import pytest

from sentrad_rig import USAGE, stderr_lines

PID_FILE = "/var/run/sentrad.pid"


class TestOptions:
    @pytest.mark.parametrize("args, status", [
        (["-h"], 0),
        (["-x"], 1),          # unknown option
        (["-c"], 1),          # option without its argument
        (["-f", "-q"], 1),    # unknown option after a good one
    ])
    def test_usage(self, sandbox, sentrad, args, status):
        r = sandbox.run([sentrad.binary, *args])
        assert r.returncode == status
        lines = r.stderr.splitlines()
        assert lines[-5:] == USAGE
        if status == 0:
            assert lines == USAGE
        assert r.stdout == ""
        assert not sandbox.exists(PID_FILE)
        assert sandbox.logs() == []

    @pytest.mark.parametrize("args, pid_file", [
        ([], PID_FILE),
        (["-p", "/tmp/other.pid"], "/tmp/other.pid"),
    ])
    def test_foreground_writes_own_pid(self, sandbox, sentrad, args, pid_file):
        p = sentrad.start(*args)
        assert sandbox.read_file(pid_file) == str(p.pid_inside).encode()   # no newline
        line = sandbox.wait_log("sentrad started", priority=syslog.LOG_INFO)
        assert (line.ident, line.pid, line.facility, line.newline) == \
            ("sentrad", p.pid_inside, syslog.LOG_SYSLOG, True)
        assert p.alive()

    def test_daemonizes_without_f(self, sandbox, sentrad):
        p = sandbox.spawn([sentrad.binary], devsim=True)
        assert p.wait(5) == 0                     # the starting process returns at once
        line = sandbox.wait_log("Starting main loop")
        daemon = int(sandbox.read_file(PID_FILE))
        assert line.pid == daemon != p.pid_inside
        host = sandbox.host_pid(daemon)
        assert host is not None
        # Forked twice around setsid: an orphan of PID 1, in a new session it does not lead.
        status = dict(l.split(":\t", 1) for l in Path(f"/proc/{host}/status").read_text().splitlines())
        assert int(status["PPid"]) == sandbox.init_pid
        assert os.getsid(host) not in (host, os.getsid(0))
        for fd in (0, 1, 2):
            assert os.readlink(f"/proc/{host}/fd/{fd}") == "/dev/null"
        assert os.readlink(f"/proc/{host}/cwd") == "/"


class TestPidFile:
    def test_stale_pid_file_is_removed(self, sandbox, sentrad):
        sandbox.write_file(PID_FILE, "4242")      # no such process in the fresh sandbox
        p = sentrad.start()
        assert f"Removing stale PID file {PID_FILE}" in stderr_lines(p)
        assert sandbox.read_file(PID_FILE) == str(p.pid_inside).encode()

    @pytest.mark.parametrize("holder", ["pid 1", "first instance"])
    def test_live_pid_file_ends_the_start(self, sandbox, sentrad, holder):
        if holder == "pid 1":
            pid = 1
            sandbox.write_file(PID_FILE, "1")
        else:
            pid = sentrad.start().pid_inside
        mark = sandbox.log_mark()
        r = sandbox.run([sentrad.binary, "-f"], devsim=True)
        assert r.returncode == 1
        assert f"sentrad already running with PID {pid}" in r.stderr.splitlines()
        assert sandbox.read_file(PID_FILE) == str(pid).encode()
        # The refused start never opened syslog (the first instance's worker may still log).
        assert sandbox.count_logs("sentrad started", start=mark) == 0

    @pytest.mark.parametrize("make, message", [
        (lambda path: path.mkdir(),
         f"Reading existing PID file failed: {os.strerror(errno.EISDIR)}"),
        (lambda path: path.symlink_to(path.name),
         f"Cannot read existing PID file {PID_FILE}: {os.strerror(errno.ELOOP)}"),
    ], ids=["directory", "symlink-loop"])
    def test_unreadable_pid_file_stops_the_start(self, sandbox, sentrad, make, message):
        # Root reads any file, so "unreadable" is a PID file that no read can get through.
        make(sandbox.host_path(PID_FILE))
        r = sandbox.run([sentrad.binary, "-f"], devsim=True)
        assert r.returncode == 1
        assert message in r.stderr.splitlines()
        assert sandbox.logs() == []
        assert [p for p in sandbox.processes() if p.pid != 1] == []
