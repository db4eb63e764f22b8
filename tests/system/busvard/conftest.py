"""Fixtures of the busvard system tests: the built program, an adapter simulator on a
sandbox pty, the administration socket and a starter that writes the configuration."""

from pathlib import Path

import pytest

from busvard_rig import AdminListener, squarellsim, vimcomsim


@pytest.fixture
def busvard_bin(sandbox):
    return Path(sandbox.program("busvard"))


@pytest.fixture
def adapter(sandbox):
    """adapter(kind, **options) -> (simulator or None, slave path inside the sandbox).

    kind "vimcom" or "squarell" starts that simulator on the master side; None leaves the
    line silent (nothing attached) and keeps the master for a simulator started later with
    attach(kind, master, **options)."""
    sims = []

    def attach(kind, master, **options):
        cls = {"vimcom": vimcomsim.VimcomSim, "squarell": squarellsim.SquarellSim}[kind]
        sim = cls(master, **options)
        sims.append(sim)
        return sim.start()

    def make(kind, **options):
        master, slave = sandbox.pty()
        if kind is None:
            make.master = master
            return None, slave
        return attach(kind, master, **options), slave

    make.attach = attach
    yield make
    for sim in sims:
        sim.stop()
        assert not sim.line.errors, "simulator callbacks failed: %r" % sim.line.errors


@pytest.fixture
def admin(sandbox):
    listener = AdminListener(sandbox)
    yield listener
    listener.close()


def ptys_usable_inside(sandbox):
    """Detection allocates ptys inside the sandbox. A /dev/ptmx that is a bind of the host's
    node alone cannot find its devpts there (opening it fails with ENOENT); the devpts's own
    ptmx serves the same pty instance as the /dev/pts the sandbox shows."""
    probe = sandbox.run(["/usr/bin/python3", "-c", "import os; os.openpty()"])
    if probe.returncode != 0:
        sandbox.run(["mount", "--bind", "/dev/pts/ptmx", "/dev/ptmx"], check=True)


@pytest.fixture
def start_busvard(sandbox, busvard_bin):
    """start_busvard(conf_text) writes /etc/tessaro.conf in the sandbox and starts busvard
    in the foreground; the test ends with busvard still running (it must never end)."""
    procs = []

    def start(conf):
        sandbox.write_file("/etc/tessaro.conf", conf)
        if "source = auto" in conf:
            ptys_usable_inside(sandbox)
        # A sanitizer build keeps freed blocks in quarantine, which would read as growth in
        # the memory checks; the setting does nothing to a normal build.
        proc = sandbox.spawn([str(busvard_bin)],
                             env={"ASAN_OPTIONS": "quarantine_size_mb=0:detect_leaks=0"})
        procs.append(proc)
        return proc

    yield start
    for proc in procs:
        assert proc.alive(), "busvard ended (status %r)\nstdout:\n%s\nstderr:\n%s" % (
            proc.returncode, proc.stdout_text()[-3000:], proc.stderr_text()[-3000:])
