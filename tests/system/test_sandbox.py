"""The sandbox itself: what every system test relies on, and that nothing escapes to the host."""
import errno
import fcntl
import os
import signal
import socket
import subprocess
import syslog
import textwrap
import time
from pathlib import Path

import pytest

from sandbox import Sandbox, build_dir, wait_for

PY = "/usr/bin/python3"
CAP_SYS_TIME = 25
SIOCGSKNS = 0x894C


def probe():
    path = build_dir() / "tests" / "devsim_probe"
    if not path.exists():
        pytest.fail(f"{path} missing: build the devsim_probe target")
    return str(path)


def caps(sandbox, pid_inside):
    status = Path(f"/proc/{sandbox.host_pid(pid_inside)}/status").read_text()
    return {k: int(v, 16) for k, v in (l.split(":\t") for l in status.splitlines())
            if k in ("CapEff", "CapPrm", "CapBnd")}


class TestPid1:
    def test_records_signals_and_survives_them(self, sandbox):
        sandbox.run(["kill", "-USR2", "1"], check=True)
        sandbox.run(["kill", "-TERM", "1"], check=True)
        sandbox.wait_pid1_signal(signal.SIGUSR2)
        sandbox.wait_pid1_signal(signal.SIGTERM)
        assert sandbox.pid1_signals() == [signal.SIGUSR2, signal.SIGTERM]
        assert sandbox.run(["true"]).returncode == 0     # the namespaces are still there

    def test_reaps_orphans(self, sandbox):
        # The shell leaves a child behind that ends at once: PID 1 must collect it.
        sandbox.run(["sh", "-c", "sleep 0.05 & exit 0"], check=True)
        wait_for(lambda: [p for p in sandbox.processes() if p.pid != 1] == [],
                 what="the orphan to be reaped")

    def test_everything_inside_lacks_cap_sys_time(self, sandbox):
        p = sandbox.spawn(["sleep", "30"])
        c = caps(sandbox, p.pid_inside)
        for name in ("CapBnd", "CapPrm", "CapEff"):
            assert not c[name] & (1 << CAP_SYS_TIME), name
        init = caps(sandbox, 1)
        assert not init["CapBnd"] & (1 << CAP_SYS_TIME)


class TestSyslog:
    @pytest.mark.parametrize("message, text, newline", [
        ("probe started\\n", "probe started", True),
        ("no newline", "no newline", False),
        ("colon: inside [3]: text\\n", "colon: inside [3]: text", True),
    ])
    def test_lines_are_parsed(self, sandbox, message, text, newline):
        code = textwrap.dedent(f"""
            import os, syslog
            syslog.openlog("probe", syslog.LOG_PID, syslog.LOG_SYSLOG)
            syslog.syslog(syslog.LOG_INFO, "{message}")
            print(os.getpid())
        """)
        pid = int(sandbox.run([PY, "-c", code], check=True).stdout)
        line = sandbox.wait_log(text, priority=syslog.LOG_INFO)
        assert (line.ident, line.pid, line.facility, line.newline) == ("probe", pid, syslog.LOG_SYSLOG, newline)

    def test_wait_log_fails_on_deadline(self, sandbox):
        with pytest.raises(AssertionError, match="never sent"):
            sandbox.wait_log("never sent", timeout=0.1)

    def test_ident_without_pid_and_priorities(self, sandbox):
        sandbox.run(["logger", "-t", "tool", "-p", "daemon.err", "broken"], check=True)
        line = sandbox.wait_log("broken", priority=syslog.LOG_ERR, ident="tool")
        assert line.facility == syslog.LOG_DAEMON


class TestFiles:
    def test_files_pass_both_ways(self, sandbox):
        sandbox.write_file("/etc/tessaro.conf", "[gps]\nstart=no\n")
        out = sandbox.run(["sh", "-c", "cat /etc/tessaro.conf; echo 42 > /var/run/x.pid; "
                                       "echo y > /run/y; echo z > /var/gps/z; echo d > /var/db/d"],
                          check=True).stdout
        assert out == "[gps]\nstart=no\n"
        assert sandbox.read_file("/var/run/x.pid") == b"42\n"
        assert sandbox.read_file("/var/run/y") == b"y\n"        # /run is /var/run
        assert sandbox.read_file("/var/gps/z") == b"z\n"
        assert sandbox.read_file("/var/db/d") == b"d\n"
        assert not Path("/run/x.pid").exists() and not Path("/var/run/y").exists()

    def test_unix_socket_reachable_from_outside(self, sandbox):
        code = textwrap.dedent("""
            import socket, sys
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind("/var/spool/test.sock"); s.listen(1)
            print("listening", flush=True)
            c, _ = s.accept(); c.sendall(c.recv(100).upper())
        """)
        p = sandbox.spawn([PY, "-c", code])
        wait_for(lambda: "listening" in p.stdout_text(), what="the listener")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
            c.connect(str(sandbox.host_path("/var/spool/test.sock")))
            c.sendall(b"ping")
            assert c.recv(100) == b"PING"
        assert p.wait(5) == 0

    def test_host_path_rejects_outside_paths(self, sandbox):
        with pytest.raises(ValueError):
            sandbox.host_path("/usr/bin/env")
        assert sandbox.host_path("/var/run/../lock/x") == sandbox.host_path("/var/lock/x")


class TestNetwork:
    def test_socket_lives_in_the_sandbox(self, sandbox):
        s = sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ns_fd = fcntl.ioctl(s.fileno(), SIOCGSKNS)
        try:
            assert os.fstat(ns_fd).st_ino == os.stat(f"/proc/{sandbox.init_pid}/ns/net").st_ino
        finally:
            os.close(ns_fd)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        sandbox.run([PY, "-c", "import socket,sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                     f".sendto(b'hello', ('127.0.0.1', {port}))"], check=True)
        s.settimeout(5)
        assert s.recv(100) == b"hello"

    def test_routes_stay_inside(self, sandbox):
        sandbox.run(["ip", "route", "add", "10.213.0.0/16", "dev", "lo"], check=True)
        inside = sandbox.run(["ip", "route", "show", "10.213.0.0/16"], check=True).stdout
        outside = subprocess.run(["ip", "route", "show", "10.213.0.0/16"], capture_output=True, text=True)
        assert "10.213.0.0/16" in inside and "10.213.0.0/16" not in outside.stdout

    def test_socket_error_is_reported(self, sandbox):
        with pytest.raises(OSError) as e:
            sandbox.socket(12345, socket.SOCK_STREAM)
        assert e.value.errno == errno.EAFNOSUPPORT


class TestPty:
    def test_both_directions(self, sandbox):
        master, slave = sandbox.pty()
        p = sandbox.spawn(["sh", "-c", f"head -c 5 < {slave} > /tmp/got; printf 'pong' > {slave}"])
        os.write(master, b"ping!")
        assert p.wait(5) == 0
        assert sandbox.read_file("/tmp/got") == b"ping!"
        assert os.read(master, 100) == b"pong"


class TestDevsimGpio:
    @pytest.mark.parametrize("setup, expected", [
        (lambda d: d.add_gpio(5), "level 1\n"),                 # idle level of an untouched line
        (lambda d: d.set_input(5, 0), "level 0\n"),
        (lambda d: d.set_input(5, 1), "level 1\n"),
        (lambda d: d.set_read_error(5), f"error {errno.EIO}\n"),
        (lambda d: None, f"open error {errno.ENOENT}\n"),        # no such line on this device
    ])
    def test_read_level(self, sandbox, setup, expected):
        setup(sandbox.devsim)
        assert sandbox.run([probe(), "read", "5"], devsim=True).stdout == expected
        if "open" not in expected:
            assert sandbox.devsim.mode(5) == "in"

    def test_without_preload_the_line_is_no_gpio(self, sandbox):
        sandbox.devsim.add_gpio(5, 0)
        assert sandbox.run([probe(), "read", "5"]).stdout == f"error {errno.ENOTTY}\n"

    def test_writes_are_recorded(self, sandbox):
        sandbox.devsim.add_gpio(7)
        sandbox.run([probe(), "write", "7", "1", "0", "1", "1"], devsim=True, check=True)
        assert sandbox.devsim.writes(7) == [1, 0, 1, 1]
        assert sandbox.devsim.mode(7) == "out"
        assert sandbox.devsim.level(7) == 1

    def test_interrupt_makes_descriptor_readable_once(self, sandbox):
        sandbox.devsim.add_gpio(1119, 1)
        p = sandbox.spawn([probe(), "irq", "1119"], devsim=True)
        assert sandbox.devsim.wait_irq_armed(1119)
        assert sandbox.devsim.mode(1119) == "irq 6"
        sandbox.devsim.fire(1119, level=0)
        assert p.wait(5) == 0
        assert p.stdout_text() == "armed\nirq level 0\nquiet\n"

    def test_script_feeds_reads_in_order_then_plain_level(self, sandbox):
        d = sandbox.devsim
        d.set_input(5, 1)
        d.script(5, ["0", "e", "0@1000.25", "1"])
        out = sandbox.run([probe(), "reads", "5", "5"], devsim=True).stdout.splitlines()
        levels = out[0::2]
        assert levels == ["level 0", f"error {errno.EIO}", "level 0", "level 1", "level 1"]
        assert out[5] == "mono 1000 250000000"   # set by the third read, then frozen
        assert out[9] == "mono 1000 250000000"
        assert d.script_done(5)
        assert d.reads(5) == 5

    def test_requests_are_logged_in_order(self, sandbox):
        d = sandbox.devsim
        d.add_gpio(7)
        d.add_gpio(8)
        sandbox.run([probe(), "write", "7", "1"], devsim=True, check=True)
        sandbox.run([probe(), "read", "8"], devsim=True, check=True)
        sandbox.run([probe(), "write", "8", "0", "1"], devsim=True, check=True)
        assert d.requests() == ["7 out", "7 write 1", "8 in", "8 out", "8 write 0", "8 write 1"]
        assert d.reads(8) == 1

    def test_fire_without_interrupt_mode_fails(self, sandbox):
        sandbox.devsim.add_gpio(3)
        with pytest.raises(AssertionError, match="not in interrupt mode"):
            sandbox.devsim.fire(3)


class TestDevsimClock:
    def test_clock_requests_are_recorded_not_applied(self, sandbox):
        sandbox.devsim.add_rtc(1700000000)
        before = time.time()
        out = sandbox.run([probe(), "clock"], devsim=True, check=True).stdout
        assert out == "rtc 1700000000\n"
        assert sandbox.devsim.clock_calls() == [
            "settimeofday 1234567890 0",
            "adjtime -3 -500000",
            "clock_settime 0 5 6",
            "rtc_set 2024-02-03 04:05:06",
        ]
        assert sandbox.devsim.rtc_time() == 1706933106
        assert abs(time.time() - before) < 60

    def test_monotonic_clock_frozen_and_released(self, sandbox):
        d = sandbox.devsim
        d.freeze_monotonic(62.5)
        assert sandbox.run([probe(), "mono"], devsim=True).stdout == "mono 62 500000000\n"
        d.freeze_monotonic(None)
        sec = int(sandbox.run([probe(), "mono"], devsim=True).stdout.split()[1])
        assert abs(sec - time.monotonic()) < 60    # the real clock again

    def test_tick_divisor_speeds_up_the_interval_timer(self, sandbox):
        plain = int(sandbox.run([probe(), "ticks", "1000"], devsim=True).stdout.split()[1])
        sandbox.devsim.set_tick_divisor(10)
        fast = int(sandbox.run([probe(), "ticks", "1000"], devsim=True).stdout.split()[1])
        assert plain <= 5
        assert fast >= 20     # 40 expected; a loaded machine may lose some

    def test_missing_rtc_cannot_be_opened(self, sandbox):
        out = sandbox.run([probe(), "clock"], devsim=True).stdout
        assert out == f"rtc open error {errno.ENOENT}\n"


class TestCleanup:
    def test_stop_leaves_nothing(self):
        sb = Sandbox().start()
        root, init = sb.root, sb.init_pid
        sb.spawn(["sleep", "60"])
        sb.run(["sh", "-c", "setsid sleep 60 > /dev/null 2>&1 &"], check=True)  # a daemon
        sb.socket(socket.AF_INET, socket.SOCK_STREAM).listen(1)
        sb.pty()
        wait_for(lambda: len(sb.processes()) == 3, what="the sleepers")
        hosts = [p.host_pid for p in sb.processes()]
        sb.stop()
        assert not root.exists()
        assert not any(Path(f"/proc/{pid}").exists() for pid in hosts + [init])
        assert str(root) not in Path("/proc/self/mountinfo").read_text()

    def test_unprivileged_user(self):
        """An ordinary user gets the same sandbox through a user namespace."""
        if os.geteuid() != 0:
            pytest.skip("already running as an ordinary user")
        try:
            subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                            "unshare", "--user", "--map-root-user", "true"], check=True, timeout=10,
                           capture_output=True)
        except subprocess.CalledProcessError:
            pytest.skip("this machine does not allow unprivileged user namespaces")
        here = Path(__file__).parent
        if subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           "test", "-r", str(here / "sandbox.py")], timeout=10).returncode != 0:
            pytest.skip("this checkout is not readable by an ordinary user")
        code = textwrap.dedent(f"""
            import signal, sys
            sys.path.insert(0, {str(Path(__file__).parent)!r})
            from sandbox import Sandbox
            with Sandbox() as sb:
                assert sb.userns
                sb.write_file("/etc/x", "x")
                r = sb.run(["sh", "-c", "cat /etc/x; logger -t u hi; kill -USR2 1; id -u"], check=True)
                assert r.stdout == "x0\\n", r
                sb.wait_log("hi")
                sb.wait_pid1_signal(signal.SIGUSR2)
                root = sb.root
            assert not root.exists()
            print("ok")
        """)
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                            "--inh-caps=-all", PY, "-c", code], capture_output=True, text=True,
                           timeout=60, cwd="/", env={**os.environ, "TESSARO_BUILD": str(build_dir())})
        assert r.stdout == "ok\n", r.stderr
