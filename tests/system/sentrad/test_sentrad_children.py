"""sentrad's children: the supervised SMS/AT worker, commands with and without a shell, their
exit reaching the owner, the one-child-per-owner rule, captured output, and no zombies."""
import os
import shutil
import signal
import socket
import sys
import syslog
from pathlib import Path

from sandbox import wait_for

SIM = str(Path(__file__).resolve().parents[3] / "sim" / "modem")
if SIM not in sys.path:
    sys.path.insert(0, SIM)
from modemsim import ModemSim  # noqa: E402


def no_zombies(sandbox):
    return not [q for q in sandbox.processes() if q.state == "Z"]


def test_killed_worker_is_restarted(sandbox, sentrad):
    p = sentrad.start()
    old = wait_for(lambda: sentrad.workers(p.pid_inside), what="the SMS/AT worker")[0]
    assert sandbox.wait_log("sentrad (child) started").pid == old.pid
    mark = sandbox.log_mark()
    os.kill(old.host_pid, signal.SIGKILL)
    line = sandbox.wait_log("Child process died (9), restarting soon...", start=mark)
    assert line.priority == syslog.LOG_INFO and line.pid == p.pid_inside
    sandbox.wait_log("Restarting child process.", priority=syslog.LOG_INFO, start=mark)
    started = sandbox.wait_log("sentrad (child) started", start=mark)
    new = sentrad.workers(p.pid_inside)
    assert [w.pid for w in new] == [started.pid] and started.pid != old.pid
    assert no_zombies(sandbox)


MODEM_PPP = """
[modem]
name = modem1
disable = 5
[ppp]
modem = modem1
start = yes
"""


def test_command_that_cannot_exec_fails_in_the_child(sandbox, sentrad):
    # The modem power-on runs "/usr/bin/gpio 5 1" without a shell; the sandbox has no such tool.
    p = sentrad.start(config=MODEM_PPP)
    line = sandbox.wait_log(f"child '/usr/bin/gpio 5 1' failed: {os.strerror(2)}",
                            priority=syslog.LOG_ERR)
    assert line.newline and line.pid not in (p.pid_inside, None)
    wait_for(lambda: no_zombies(sandbox) and
             [q.pid for q in sandbox.processes()] == [1, p.pid_inside] +
             [w.pid for w in sentrad.workers(p.pid_inside)], what="the failed child to be reaped")


def test_exit_status_of_failed_exec_reaches_the_owner(sandbox, sentrad):
    # A modem that is ready dials "pppd call ..." without a shell. No pppd is on the daemon's
    # PATH, so the exec fails in the child (status 1); that exit runs the modem's power-cycle
    # step, which takes the SMS lock of slot 0 for the daemon while the modem restarts.
    master, slave = sandbox.pty()
    sandbox.host_path("/dev/tsctrl0").symlink_to(slave)
    ModemSim(master).start()
    sandbox.write_file("/var/run/tessaro.run", "")
    path = "/usr/bin:/bin"                 # the shell's tools, and no pppd (which lives in sbin)
    assert shutil.which("pppd", path=path) is None
    p = sentrad.start(config=MODEM_PPP + "[modem]\nctrl = /dev/tsctrl\nslot = 0\n", env={"PATH": path})
    line = sandbox.wait_log(f"child 'pppd call tessaro.ppp0 unit 0' failed: {os.strerror(2)}",
                            priority=syslog.LOG_ERR, timeout=8)
    assert line.pid not in (p.pid_inside, None)
    # The lock is created, then its owner's PID written into it.
    wait_for(lambda: sandbox.exists("/var/lock/sms0") and sandbox.read_file("/var/lock/sms0"),
             timeout=2, what="the SMS lock with its owner")
    assert sandbox.read_file("/var/lock/sms0") == str(p.pid_inside).encode()


INPUT_WITH_GATE = """
[gpio]
gpio_ign = 0
input1 = (0,cat /tmp/gate)(0,touch /tmp/released)
gpio_in1 = 70
"""


def test_one_child_per_owner(sandbox, sentrad):
    # The input's level-0 action blocks on a FIFO until the test opens it: a child that runs
    # exactly as long as the test wants.
    sandbox.devsim.add_gpio(70, 1)
    os.mkfifo(sandbox.host_path("/tmp/gate"))
    sentrad.start(config=INPUT_WITH_GATE)

    def gate_children():
        return [q for q in sandbox.processes() if "/tmp/gate" in " ".join(q.argv)]

    sandbox.devsim.set_input(70, 0)
    wait_for(gate_children, timeout=2, what="the level-0 action")
    mark = sandbox.log_mark()
    sandbox.devsim.set_input(70, 1)
    sandbox.wait_log("Child already running, cannot start 'touch /tmp/released'",
                     priority=syslog.LOG_WARNING, start=mark, timeout=2)
    assert not sandbox.exists("/tmp/released")
    with open(sandbox.host_path("/tmp/gate"), "w") as gate:   # lets the child end
        gate.write("x")
    wait_for(lambda: not gate_children() and no_zombies(sandbox), timeout=2,
             what="the action to end and be reaped")
    sandbox.devsim.set_input(70, 0)                        # the owner is free again
    wait_for(gate_children, timeout=2, what="the level-0 action, second time")
    with open(sandbox.host_path("/tmp/gate"), "w") as gate:
        gate.write("x")
    wait_for(lambda: not gate_children() and no_zombies(sandbox), timeout=2,
             what="the second action to end")


def test_output_of_a_periodic_command_is_captured(sandbox, sentrad):
    master, slave = sandbox.pty()                     # a silent GPS receiver
    receiver = sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 5600))
    receiver.settimeout(3)
    sentrad.start(config=f"[gps]\ndevice = {slave}\ngptxt = 1,echo captured-output\n"
                         f"udp_target = 0,127.0.0.1:5600\n")
    data = b""
    while b"$GPTXT,captured-output*" not in data:
        data += receiver.recv(2000)
    wait_for(lambda: no_zombies(sandbox), timeout=2, what="no zombies")
