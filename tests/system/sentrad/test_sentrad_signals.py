"""sentrad's reactions to signals and to routing-table changes."""
import signal
import syslog
from pathlib import Path

import pytest

from sandbox import wait_for
from sentrad_rig import REPARSE, ROUTE_CHANGED, marker_config, marker_line

PID_FILE = "/var/run/sentrad.pid"


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_terminate_removes_pid_file_and_children(sandbox, sentrad, sig):
    p = sentrad.start()
    wait_for(lambda: sentrad.workers(p.pid_inside), what="the SMS/AT worker")
    p.signal(sig)
    assert p.wait(5) == 1
    line = sandbox.wait_log("sentrad terminating", priority=syslog.LOG_INFO)
    assert line.newline and line.pid == p.pid_inside
    assert not sandbox.exists(PID_FILE)
    # The worker is killed and reaped with the daemon: nothing of sentrad is left.
    wait_for(lambda: [q for q in sandbox.processes() if q.pid != 1] == [],
             what="every process of sentrad to end")


def test_sigusr1_schedules_a_full_reread(sandbox, sentrad):
    p = sentrad.start(config=marker_config("v1marker"))
    sandbox.wait_log(marker_line("v1marker"), priority=syslog.LOG_WARNING)
    sandbox.write_file("/etc/tessaro.conf", marker_config("v2marker"))
    mark = sandbox.log_mark()
    p.signal(signal.SIGUSR1)
    line = sandbox.wait_log(REPARSE, priority=syslog.LOG_INFO, start=mark)
    assert line.newline
    reread = sandbox.wait_log(marker_line("v2marker"), start=mark)
    assert sandbox.logs().index(reread) > sandbox.logs().index(line)
    assert p.alive()


def test_sigsegv_restarts_with_the_same_arguments(sandbox, sentrad):
    sandbox.write_file("/etc/other.conf", marker_config("segvmarker"))
    args = ["-c", "/etc/other.conf", "-p", "/tmp/other.pid"]
    p = sentrad.start(*args)
    argv = Path(f"/proc/{p.pid}/cmdline").read_bytes()
    mark = sandbox.log_mark()
    # The signal lands while the daemon waits in its loop; the case of a signal inside
    # syslog() has a test of its own below.
    sentrad.wait_idle(p)
    p.signal(signal.SIGSEGV)
    sandbox.wait_log("SYSTEM: Fatal signal 11", priority=syslog.LOG_ERR, start=mark)
    sandbox.wait_log(f"Restarting: {sentrad.binary}", priority=syslog.LOG_DEBUG, start=mark)
    again = sandbox.wait_log("Starting main loop", start=mark)
    # execve keeps the process: same PID, same arguments, same configuration and PID file.
    assert again.pid == p.pid_inside and p.alive()
    assert Path(f"/proc/{p.pid}/cmdline").read_bytes() == argv
    assert sandbox.count_logs(marker_line("segvmarker"), start=mark) == 1
    assert sandbox.read_file("/tmp/other.pid") == str(p.pid_inside).encode()
    # Exactly one worker again (the old one went with the tear-down before the restart).
    wait_for(lambda: len(sentrad.workers(p.pid_inside)) == 1, what="one worker")
    p.signal(signal.SIGTERM)
    assert p.wait(5) == 1


class TestRouteWatcher:
    def test_two_unicast_changes_in_one_second_give_one_reread(self, sandbox, sentrad):
        p = sentrad.start(config=marker_config("routemarker"))
        mark = sandbox.log_mark()
        sentrad.early_in_second()
        sandbox.run(["ip", "-batch", "-"], check=True,
                    input="route add 10.61.0.0/16 dev lo\nroute add 10.62.0.0/16 dev lo\n")
        sentrad.route_barrier(p)
        lines = [l for l in sandbox.logs()[mark:] if l.text == ROUTE_CHANGED]
        assert len(lines) == 1
        assert lines[0].priority == syslog.LOG_INFO and lines[0].newline
        # A change in a later second is taken again; a deletion counts like an addition.
        sentrad.next_second()
        sandbox.run(["ip", "route", "del", "10.61.0.0/16"], check=True)
        sentrad.route_barrier(p)
        assert sandbox.count_logs(ROUTE_CHANGED, start=mark) == 2

    @pytest.mark.parametrize("command", [
        "route add blackhole 10.71.0.0/16",
        "route add unreachable 10.72.0.0/16",
        "route add prohibit 10.73.0.0/16",
        "route add local 10.74.0.1 dev lo",
        "-6 route add 2001:db8:75::/64 dev lo",
    ], ids=["blackhole", "unreachable", "prohibit", "local", "ipv6"])
    def test_other_route_changes_are_ignored(self, sandbox, sentrad, command):
        p = sentrad.start()
        mark = sandbox.log_mark()
        sandbox.run(["ip", *command.split()], check=True)
        sentrad.route_barrier(p)
        assert sandbox.count_logs(ROUTE_CHANGED, start=mark) == 0

    def test_route_change_rereads_the_configuration(self, sandbox, sentrad):
        p = sentrad.start(config=marker_config("before"))
        sandbox.write_file("/etc/tessaro.conf", marker_config("after"))
        mark = sandbox.log_mark()
        sandbox.run(["ip", "route", "add", "10.81.0.0/16", "dev", "lo"], check=True)
        changed = sandbox.wait_log(ROUTE_CHANGED, start=mark)
        reread = sandbox.wait_log(marker_line("after"), start=mark)
        logs = sandbox.logs()
        assert logs.index(reread) > logs.index(changed)
        assert p.alive()


def test_sigsegv_while_logging_still_restarts(sandbox, sentrad):
    # A re-read that logs thousands of rejected numbers keeps the daemon inside syslog().
    numbers = ",".join(f"bad{n}" for n in range(2000))
    p = sentrad.start(config=f"[sms]\nsend_answer_to = {numbers}\n")
    mark = sandbox.log_mark()
    p.signal(signal.SIGUSR1)
    sandbox.wait_log("Not a phone number (b): bad50", start=mark)
    p.signal(signal.SIGSEGV)
    sandbox.wait_log("SYSTEM: Fatal signal 11", start=mark, timeout=2)
    sandbox.wait_log("Starting main loop", start=mark, timeout=2)
