"""Test-side control of the device simulator (sim/devsim, see devsim.h for the file contract).

State lives in the sandbox's /var/devsim; GPIO device files in its /dev/gpio; the RTC in /dev/rtc.
"""
import errno
import os
import time
from pathlib import Path

STATE_DIR = "/var/devsim"


class Devsim:
    def __init__(self, state: Path, gpio_dir: Path, dev_dir: Path):
        self.state = state
        self.gpio_dir = gpio_dir
        self.dev_dir = dev_dir

    def add_gpio(self, gpio: int, level: int | None = None):
        """Makes GPIO line `gpio` exist ("/dev/gpio/N"); optionally sets its input level."""
        node = self.gpio_dir / str(gpio)
        if not node.exists():
            node.write_bytes(b"")
        if level is not None:
            self._put(f"gpio{gpio}", f"{level}\n")

    def set_input(self, gpio: int, level: int):
        """The level the line reads from now on (0 or 1); creates the line when needed."""
        self.add_gpio(gpio, level)

    def set_read_error(self, gpio: int):
        """Read-level requests on the line fail with EIO until set_input is called again."""
        self.add_gpio(gpio)
        self._put(f"gpio{gpio}", "err\n")

    def remove_gpio(self, gpio: int):
        (self.gpio_dir / str(gpio)).unlink(missing_ok=True)

    def level(self, gpio: int) -> int:
        """The line's current level (an output's last written value)."""
        try:
            return int((self.state / f"gpio{gpio}").read_text().strip())
        except (FileNotFoundError, ValueError):
            return 1

    def writes(self, gpio: int) -> list[int]:
        """Values written to the line with the write-level request, in order."""
        try:
            text = (self.state / f"gpio{gpio}.writes").read_text()
        except FileNotFoundError:
            return []
        return [int(v) for v in text.split()]

    def mode(self, gpio: int) -> str | None:
        """"in", "out", "irq <mode>", or None when the line was never configured."""
        try:
            return (self.state / f"gpio{gpio}.mode").read_text().strip()
        except FileNotFoundError:
            return None

    def irq_armed(self, gpio: int) -> bool:
        """True once a program holds the line in interrupt mode."""
        try:
            fd = os.open(self.state / f"gpio{gpio}.irq", os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return False
        os.close(fd)
        return True

    def wait_irq_armed(self, gpio: int, timeout: float = 5.0) -> bool:
        deadline = time.monotonic() + timeout
        while not self.irq_armed(gpio):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def fire(self, gpio: int, level: int | None = None):
        """Makes the interrupt descriptor of the line readable (optionally with a new level)."""
        if level is not None:
            self.set_input(gpio, level)
        try:
            fd = os.open(self.state / f"gpio{gpio}.irq", os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno in (errno.ENXIO, errno.ENOENT):
                raise AssertionError(f"GPIO {gpio} is not in interrupt mode") from None
            raise
        try:
            os.write(fd, b"!")
        finally:
            os.close(fd)

    def reads(self, gpio: int) -> int:
        """How many read-level requests the line has served so far."""
        try:
            return int((self.state / f"gpio{gpio}.reads").read_text().strip() or 0)
        except FileNotFoundError:
            return 0

    def settle(self, gpio: int, timeout: float = 5.0):
        """Returns once a program polling the line has finished a poll that began after this
        call (three more reads: the first may have read before, the third shows that the poll
        of the second is over). The program must poll the line, or this times out."""
        target = self.reads(gpio) + 3
        deadline = time.monotonic() + timeout
        while self.reads(gpio) < target:
            if time.monotonic() > deadline:
                raise AssertionError(f"GPIO {gpio} is not being polled")
            time.sleep(0.01)

    def script(self, gpio: int, tokens: list[str], then: int | None = None):
        """Levels for the next reads of the line, one token per read: "0", "1", "e" (the read
        fails), or "<level>@<seconds>" (the frozen monotonic clock is set to that time first).
        After the script the plain level applies again: `then`, or the one set before."""
        self.add_gpio(gpio)
        self._put(f"gpio{gpio}.seq", " ".join(tokens) + "\n")
        if then is not None:
            self.set_input(gpio, then)

    def script_done(self, gpio: int) -> bool:
        return not (self.state / f"gpio{gpio}.seq").exists()

    def run_script(self, gpio: int, tokens: list[str], then: int | None = None, timeout: float = 5.0):
        """script(), then waits until it is used up and the poll of its last token is over."""
        self.script(gpio, tokens, then)
        deadline = time.monotonic() + timeout
        while not self.script_done(gpio):
            if time.monotonic() > deadline:
                raise AssertionError(f"GPIO {gpio}: script not consumed")
            time.sleep(0.01)
        self.settle(gpio, timeout)

    def hold(self, gpio: int, seconds: float, at: float = 1000.0):
        """A button held for exactly `seconds` as the program's monotonic clock sees it: the
        line reads pressed (0) at time `at` and released (1) at `at + seconds`."""
        self.set_input(gpio, 1)
        self.run_script(gpio, [f"0@{at:.6f}", f"1@{at + seconds:.6f}"])

    def freeze_monotonic(self, seconds: float | None):
        """Freezes the programs' CLOCK_MONOTONIC at `seconds`; None lets it run again."""
        path = self.state / "monotonic"
        if seconds is None:
            path.unlink(missing_ok=True)
        else:
            sec = int(seconds)
            self._put("monotonic", f"{sec} {round((seconds - sec) * 1e9)}\n")

    def set_wall_offset(self, seconds: int):
        """Programs' wall clock (realtime clock, gettimeofday, time) runs this many whole seconds
        away from the host's from now on (negative: behind); 0 puts them back on it."""
        self._put("wall_offset", f"{int(seconds)}\n")

    def set_tick_divisor(self, k: int | None):
        """Programs started from now on run their interval timer k times faster."""
        if k is None:
            (self.state / "tick_divisor").unlink(missing_ok=True)
        else:
            self._put("tick_divisor", f"{k}\n")

    def requests(self) -> list[str]:
        """Configure, write and interrupt-mode requests of all lines in order:
        "N in", "N out", "N write V", "N irq M"."""
        try:
            return (self.state / "gpio.log").read_text().splitlines()
        except FileNotFoundError:
            return []

    def add_rtc(self, epoch: int | None = None, name: str = "rtc"):
        """Makes the RTC "/dev/<name>" exist; it reads `epoch` (None: the current time)."""
        (self.dev_dir / name).write_text("" if epoch is None else f"{epoch}\n")

    def rtc_time(self, name: str = "rtc") -> int | None:
        text = (self.dev_dir / name).read_text().strip()
        return int(text) if text else None

    def clock_calls(self) -> list[str]:
        """Recorded clock requests, e.g. "settimeofday 1700000000 0", "adjtime -3 -500000",
        "clock_settime 0 5 6", "adjtimex 1", "rtc_set 2024-02-03 04:05:06"."""
        try:
            return (self.state / "clock.log").read_text().splitlines()
        except FileNotFoundError:
            return []

    def _put(self, name: str, text: str):
        tmp = self.state / f".{name}.tmp"
        tmp.write_text(text)
        os.replace(tmp, self.state / name)
