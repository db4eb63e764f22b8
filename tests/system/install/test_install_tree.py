"""`cmake --install`: the tree it lays out under a prefix, the sample configuration that it never
replaces, the service units that systemd-analyze accepts, and the init scripts that start, report,
reload and stop the installed daemons inside the sandbox."""
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from sandbox import build_dir, wait_for

DAEMONS = ["sentrad", "busvard", "quarn"]


def install(destdir: Path | None, prefix: str) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    if destdir is not None:
        env["DESTDIR"] = str(destdir)
    result = subprocess.run(["cmake", "--install", str(build_dir()), "--prefix", prefix],
                            env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def libdir() -> str:
    cache = (build_dir() / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_INSTALL_LIBDIR:PATH=(.*)$", cache, re.M).group(1)


@pytest.mark.parametrize("prefix,etc", [("/usr", "/etc"), ("/opt/tessaro", "/opt/tessaro/etc")])
def test_install_lays_out_the_tree_under_the_prefix(tmp_path, prefix, etc):
    install(tmp_path, prefix)
    lib = libdir()
    expected = ([f"{prefix}/sbin/{d}" for d in DAEMONS + ["sentractl"]] +
                [f"{prefix}/{lib}/libkvf_filter.so", f"{prefix}/include/kvf_filter.h",
                 f"{etc}/tessaro.conf", f"{etc}/ubx.txt"] +
                [f"{etc}/init.d/{d}" for d in DAEMONS] +
                [f"{prefix}/lib/systemd/system/{d}.service" for d in DAEMONS] +
                [f"{prefix}/share/man/man8/{d}.8" for d in DAEMONS + ["sentractl"]] +
                [f"{prefix}/share/man/man5/tessaro.conf.5", f"{prefix}/share/man/man3/kvf_filter.3"])
    found = sorted("/" + str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if not p.is_dir())
    assert found == sorted(expected)
    for d in DAEMONS:
        for path in (f"{prefix}/sbin/{d}", f"{etc}/init.d/{d}"):
            assert os.access(tmp_path / path.lstrip("/"), os.X_OK), path
        unit = (tmp_path / f"{prefix}/lib/systemd/system/{d}.service".lstrip("/")).read_text()
        assert re.search(rf"^ExecStart={re.escape(prefix)}/sbin/{d}( -f)?$", unit, re.M), unit
        script = (tmp_path / f"{etc}/init.d/{d}".lstrip("/")).read_text()
        assert f"DAEMON={prefix}/sbin/{d}\n" in script
        assert "@" not in unit + script.replace("@NAME@", ""), "a placeholder was left"
        assert subprocess.run(["sh", "-n", str(tmp_path / f"{etc}/init.d/{d}".lstrip("/"))]).returncode == 0
    # The installed programs find the installed library, wherever the prefix is.
    ldd = subprocess.run(["ldd", str(tmp_path / f"{prefix}/sbin/sentrad".lstrip("/"))],
                         capture_output=True, text=True).stdout
    found = re.search(r"libkvf_filter\.so => (\S+)", ldd)
    assert found and os.path.realpath(found.group(1)) == f"{tmp_path}{prefix}/{lib}/libkvf_filter.so", ldd


def test_install_never_replaces_an_existing_configuration(tmp_path):
    install(tmp_path, "/usr")
    conf, ubx = tmp_path / "etc/tessaro.conf", tmp_path / "etc/ubx.txt"
    conf.write_text("[gps]\ndevice = /dev/ttyUSB0\n")
    ubx.unlink()
    again = install(tmp_path, "/usr")
    assert conf.read_text() == "[gps]\ndevice = /dev/ttyUSB0\n"
    assert f"Keeping existing: {conf}" in again.stdout
    assert ubx.read_bytes() == (Path(__file__).resolve().parents[3] / "etc/ubx.txt").read_bytes()


def test_systemd_analyze_accepts_the_units(tmp_path):
    # Installed under a prefix of their own, the units name programs that exist on this
    # machine, so the host's systemd checks them against its own targets; `man` finds the
    # pages that their Documentation= lines name through MANPATH.
    prefix = tmp_path / "prefix"
    check_paths_follow_the_prefix()
    install(None, str(prefix))
    units = [str(prefix / f"lib/systemd/system/{d}.service") for d in DAEMONS]
    env = dict(os.environ, MANPATH=str(prefix / "share/man"))
    result = subprocess.run(["systemd-analyze", "verify", *units], capture_output=True, text=True, env=env)
    assert result.returncode == 0 and result.stderr.strip() == "", result.stderr
    # A unit that names a program that is not there is refused: the check can fail.
    (prefix / "sbin/quarn").unlink()
    result = subprocess.run(["systemd-analyze", "verify", units[2]], capture_output=True, text=True, env=env)
    assert result.returncode != 0 and "quarn" in result.stderr


def check_paths_follow_the_prefix():
    """Without DESTDIR, only a build whose installed paths all follow the prefix may be
    installed outside the usual places (a configured /etc or /lib would be the host's)."""
    cache = (build_dir() / "CMakeCache.txt").read_text()
    for key in ("TESSARO_SYSTEMD_UNITDIR:PATH=", "CMAKE_INSTALL_SYSCONFDIR:PATH="):
        value = re.search(rf"^{re.escape(key)}(.*)$", cache, re.M)
        assert value is None or not value.group(1).startswith("/"), f"{key}{value.group(1)}: not under the prefix"


@pytest.fixture
def installed(sandbox):
    """The build installed under a prefix inside the work tree (which the sandbox sees)."""
    check_paths_follow_the_prefix()
    prefix = build_dir() / f"install-test-{os.getpid()}-{time.monotonic_ns()}"
    install(None, str(prefix))
    try:
        yield prefix
    finally:
        shutil.rmtree(prefix)


def init(sandbox, prefix: Path, name: str, action: str):
    return sandbox.run(["sh", f"{prefix}/etc/init.d/{name}", action], timeout=20)


SENTRAD_CONF = "[watchdog]\nstart = no\n[gps]\nstart = no\ndevice = /dev/null\n"
QUARN_CONF = "[quarn]\ntarget = 127.0.0.1:9\nlisten = tcp,127.0.0.1:11310\n"


@pytest.mark.parametrize("name,config,ready,reload_log", [
    ("sentrad", SENTRAD_CONF, "Starting main loop", "Schedule reparsing of config file"),
    ("quarn", QUARN_CONF, "QUARN starting eventloop", "QUARN starting eventloop"),
])
def test_init_script_starts_reports_reloads_and_stops(sandbox, installed, name, config, ready, reload_log):
    sandbox.write_file("/etc/tessaro.conf", config)
    pid_file = f"/var/run/{name}.pid"
    assert init(sandbox, installed, name, "status").returncode == 3

    mark = sandbox.log_mark()
    assert init(sandbox, installed, name, "start").returncode == 0
    line = sandbox.wait_log(ready, ident=name, start=mark)
    pid = int(wait_for(lambda: sandbox.exists(pid_file) and sandbox.read_file(pid_file).strip(),
                       what=f"{pid_file}"))
    assert pid == line.pid
    status = init(sandbox, installed, name, "status")
    assert status.returncode == 0 and f"{name} is running (pid {pid})" in status.stdout
    # A second start leaves the running instance alone.
    assert "already running" in init(sandbox, installed, name, "start").stdout
    assert sandbox.read_file(pid_file).strip() == str(pid).encode()

    mark = sandbox.log_mark()
    assert init(sandbox, installed, name, "reload").returncode == 0
    sandbox.wait_log(reload_log, ident=name, start=mark)

    assert init(sandbox, installed, name, "stop").returncode == 0
    wait_for(lambda: not [p for p in sandbox.processes() if p.argv[:1] == [f"{installed}/sbin/{name}"]],
             what=f"{name} and its children to end")
    assert not sandbox.exists(pid_file), "the daemon's orderly stop removes its PID file"
    assert init(sandbox, installed, name, "status").returncode == 3


def test_init_script_ignores_a_pid_file_of_another_program(sandbox, installed):
    # A stale PID file whose number now belongs to some other process: neither "running"
    # nor a target for stop.
    other = sandbox.spawn(["sleep", "30"])
    sandbox.write_file("/var/run/quarn.pid", str(other.pid_inside))
    assert init(sandbox, installed, "quarn", "status").returncode == 3
    init(sandbox, installed, "quarn", "stop")
    assert other.alive()
