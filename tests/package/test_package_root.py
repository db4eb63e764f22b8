"""The Debian package in a throw-away root (see pkgroot.py): it installs, its files are where
Debian policy puts them, its configuration files are conffiles, the units pass systemd-analyze,
every manual page shows, the daemons run from it, and removal and purge leave the configuration
as policy says. Run by scripts/package with TESSARO_DEB naming the package; the tests build on
each other and run in file order.
"""
import os
import re
import shutil
import signal
import subprocess
import syslog
import time

from pathlib import Path

import pytest

from pkgroot import ThrowAwayRoot

REPO = Path(__file__).resolve().parents[2]

DEB = os.environ.get("TESSARO_DEB", "")
MULTIARCH = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True,
                           text=True).stdout.strip()

DAEMONS = ["sentrad", "busvard", "quarn"]
CONFFILES = ["/etc/tessaro.conf", "/etc/ubx.txt"] + [f"/etc/init.d/{d}" for d in DAEMONS]
FILES = ([f"/usr/sbin/{d}" for d in DAEMONS + ["sentractl"]] +
         [f"/lib/systemd/system/{d}.service" for d in DAEMONS] +
         [f"/usr/lib/{MULTIARCH}/libkvf_filter.so", "/usr/include/kvf_filter.h",
          "/usr/share/man/man8/sentrad.8.gz", "/usr/share/man/man8/busvard.8.gz",
          "/usr/share/man/man8/quarn.8.gz", "/usr/share/man/man8/sentractl.8.gz",
          "/usr/share/man/man5/tessaro.conf.5.gz",
          "/usr/share/man/man3/kvf_filter.3.gz", "/usr/share/doc/tessaro/copyright"] + CONFFILES)
# Manual pages as `man` finds them by name: (section, name, the page's title line start).
PAGES = [("8", "sentrad", "SENTRAD(8)"), ("8", "busvard", "BUSVARD(8)"), ("8", "quarn", "QUARN(8)"),
         ("8", "sentractl", "SENTRACTL(8)"),
         ("5", "tessaro.conf", "TESSARO.CONF(5)"), ("3", "kvf_filter", "KVF_FILTER(3)")]


@pytest.fixture(scope="module")
def root():
    assert DEB and os.path.isfile(DEB), f"TESSARO_DEB={DEB!r}: no package"
    r = ThrowAwayRoot()
    try:
        shutil.copy(DEB, r.host("/tmp/tessaro.deb"))
        yield r
    finally:
        r.close()


def status(root) -> str:
    return root.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "tessaro"], check=False).stdout.strip()


def test_installs(root):
    assert status(root) == "", "the host itself must not have the package"
    result = root.run(["dpkg", "-i", "/tmp/tessaro.deb"])
    assert "Setting up tessaro" in result.stdout, result.stdout
    assert status(root) == "ii"


def test_files_are_where_policy_puts_them(root):
    listed = set(root.run(["dpkg", "-L", "tessaro"]).stdout.split())
    missing = [f for f in FILES if f not in listed or not root.host(f).exists()]
    assert not missing, missing
    for d in DAEMONS:
        assert os.access(root.host(f"/usr/sbin/{d}"), os.X_OK)
        assert os.access(root.host(f"/etc/init.d/{d}"), os.X_OK)
    # Nothing of the build or the simulators slipped in.
    stray = [f for f in listed if re.search(r"devsim|/sim/|gtest|\.a$|/build", f)]
    assert not stray, stray


def test_configuration_files_are_conffiles(root):
    conffiles = root.run(["dpkg-query", "-W", "-f=${Conffiles}", "tessaro"]).stdout.split()
    assert set(CONFFILES) <= set(conffiles), conffiles
    for name in ("tessaro.conf", "ubx.txt"):
        assert root.host(f"/etc/{name}").read_bytes() == (REPO / "etc" / name).read_bytes()


def test_units_pass_systemd_analyze(root):
    units = [f"/lib/systemd/system/{d}.service" for d in DAEMONS]
    result = root.run(["systemd-analyze", "verify", *units], check=False)
    assert result.returncode == 0 and result.stderr.strip() == "", result.stderr
    sentrad = root.host("/lib/systemd/system/sentrad.service").read_text()
    assert "ExecStart=/usr/sbin/sentrad -f" in sentrad and "Type=simple" in sentrad
    for d in ("busvard", "quarn"):
        unit = root.host(f"/lib/systemd/system/{d}.service").read_text()
        assert "After=sentrad.service" in unit and "Restart=on-failure" in unit
    # Enabled by the maintainer scripts, for both kinds of init.
    for d in DAEMONS:
        assert root.host(f"/etc/systemd/system/multi-user.target.wants/{d}.service").is_symlink()
        assert list(root.host("/etc/rc2.d").glob(f"S??{d}")), f"{d} not in runlevel 2"


@pytest.mark.parametrize("section,name,title", PAGES)
def test_man_shows_each_page(root, section, name, title):
    result = root.run(["man", "--warnings", section, name], env={"MANWIDTH": "80", "MAN_DISABLE_SECCOMP": "1"},
                      check=False)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.stdout.startswith(title), result.stdout[:200]


def test_sentrad_runs_in_the_foreground_and_the_sample_config_parses_cleanly(root):
    mark = len(root.syslog.lines())
    p = root.spawn(["/usr/sbin/sentrad", "-f"])
    started = root.wait_log("Starting main loop", ident="sentrad", start=mark)
    assert started.pid == p.pid
    lines = root.syslog.lines()[mark:]
    reading = lines[:lines.index(started)]
    # The configuration reader's complaints; missing hardware (no GPIO, PIC or receiver in the
    # root) may be reported, the sample configuration may not.
    config_texts = re.compile(r"Unknown section|Error parsing section|invalid config|HYST: unknown input|"
                              r"out of range|Not a phone number|Could not open config file|Out of memory|"
                              r"Lookup of '|ioctl on device")
    complaints = [str(l) for l in reading if config_texts.search(l.text)]
    assert not complaints, complaints
    assert root.host("/run/sentrad.pid").read_text() == str(p.pid)
    help_text = root.admin("help")
    assert help_text.startswith(b"INFO: Available commands:\n"), help_text[:200]
    assert b"INFO: reload [all]: reload config file\n" in help_text
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=10) == 1, root.output_of(p)
    assert not root.host("/run/sentrad.pid").exists()
    print("sentrad log while reading the sample configuration:")
    for line in reading:
        print("  ", line)


def test_quarn_runs_and_ends_on_sighup(root):
    mark = len(root.syslog.lines())
    p = root.spawn(["/usr/sbin/quarn"])
    line = root.wait_log("QUARN starting eventloop", ident="quarn", start=mark)
    assert line.pid == p.pid and line.priority == syslog.LOG_INFO
    assert root.host("/run/quarn.pid").read_text() == str(p.pid)
    p.send_signal(signal.SIGHUP)
    assert p.wait(timeout=10) == 0, root.output_of(p)
    assert not root.host("/run/quarn.pid").exists()


def test_busvard_honours_start_and_runs_with_an_adapter_line(root):
    # The sample leaves busvard off: it ends at once and leaves no PID file.
    done = root.run(["/usr/sbin/busvard"], timeout=20, check=False)
    assert done.returncode == 0, done.stderr
    assert not root.host("/run/busvard.pid").exists()
    # Switched on, with a VIMCOM adapter line on a pseudo-terminal: it polls the adapter.
    master, slave = os.openpty()
    try:
        head, rest = root.host("/etc/tessaro.conf").read_text().split("\n[canbus]\n")
        canbus, tail = rest.split("\n[quarn]\n")
        canbus, on = re.subn(r"(?m)^start = no$", "start = yes", canbus)
        canbus, source = re.subn(r"(?m)^source = .*$", f"source = vimcom, {os.ttyname(slave)}, 9600", canbus)
        assert on == source == 1
        conf = f"{head}\n[canbus]\n{canbus}\n[quarn]\n{tail}"
        root.host("/tmp/canbus.conf").write_text(conf)
        p = root.spawn(["/usr/sbin/busvard", "-c", "/tmp/canbus.conf"])
        got, deadline = b"", time.monotonic() + 10
        os.set_blocking(master, False)
        while not got and time.monotonic() < deadline:
            try:
                got = os.read(master, 256)
            except BlockingIOError:
                time.sleep(0.05)
        assert got, "busvard sent nothing to the adapter"
        assert root.host("/run/busvard.pid").read_text().strip() == str(p.pid)
        p.send_signal(signal.SIGHUP)
        assert p.wait(timeout=10) == 0, root.output_of(p)
        assert not root.host("/run/busvard.pid").exists()
    finally:
        os.close(master)
        os.close(slave)


def test_reinstall_keeps_an_edited_configuration(root):
    conf = root.host("/etc/tessaro.conf")
    edited = conf.read_text() + "\n# edited on the device\n"
    conf.write_text(edited)
    root.run(["dpkg", "-i", "/tmp/tessaro.deb"])
    assert conf.read_text() == edited


def test_remove_keeps_the_configuration_and_purge_removes_it(root):
    root.run(["dpkg", "-r", "tessaro"])
    assert status(root) == "rc"
    for f in FILES:
        if f in CONFFILES:
            assert root.host(f).exists(), f"{f}: a conffile must survive removal"
        else:
            assert not root.host(f).exists(), f"{f}: left after removal"
    root.run(["dpkg", "-P", "tessaro"])
    assert status(root) == ""
    left = [f for f in CONFFILES if root.host(f).exists()]
    assert not left, left
    for d in DAEMONS:
        assert not root.host(f"/etc/systemd/system/multi-user.target.wants/{d}.service").exists()
        assert not list(root.host("/etc/rc2.d").glob(f"S??{d}"))
