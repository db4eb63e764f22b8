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
