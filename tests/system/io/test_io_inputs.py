"""Numbered inputs and the ignition of sentrad through the device simulator: debounce,
actions, the level at boot, read failures, and the delayed shutdown on ignition off."""
import signal
import syslog

from io_rig import IGN, NO_WATCHDOG, POWER, SHUTDOWN
from sandbox import wait_for

IN1 = 60


def input_config(hysteresis="2,2"):
    return (NO_WATCHDOG + "[gpio]\n"
            "input1 = (0,echo on >> /tmp/in1)(0,echo off >> /tmp/in1)\n"
            f"gpio_in1 = {IN1}\n"
            f"hysteresis1 = {hysteresis}\n")


class TestDebounce:
    def test_flicker_below_the_threshold_triggers_nothing_three_polls_trigger_once(self, io):
        io.dev.set_input(IN1, 1)
        io.start(input_config("2,2"))
        io.dev.run_script(IN1, ["0", "0"])          # two polls on, then off again
        io.dev.settle(IN1)
        assert io.file_lines("/tmp/in1") == []
        # The third poll in a row accepts; back on the plain level 1, three polls switch off.
        io.dev.run_script(IN1, ["0", "0", "0"])
        assert io.wait_file_lines("/tmp/in1", 2) == ["on", "off"]
        io.dev.settle(IN1)
        assert io.file_lines("/tmp/in1") == ["on", "off"]

    def test_without_hysteresis_one_poll_is_enough(self, io):
        io.dev.set_input(IN1, 1)
        io.start(input_config("0"))
        io.dev.run_script(IN1, ["0"])
        assert io.wait_file_lines("/tmp/in1", 2) == ["on", "off"]

    def test_a_read_failure_is_retried_once_and_two_skip_the_poll(self, io, sandbox):
        io.dev.set_input(IN1, 1)
        io.start(input_config("0"))
        mark = sandbox.log_mark()
        io.dev.run_script(IN1, ["e", "0"], then=0)  # retried at once: the second read counts
        assert io.wait_file_lines("/tmp/in1", 1) == ["on"]
        sandbox.wait_log(f"Reading gpio {IN1} failed: Input/output error", priority=syslog.LOG_WARNING, start=mark)
        mark = sandbox.log_mark()
        io.dev.run_script(IN1, ["e", "e"])          # both reads of one poll fail: poll skipped
        sandbox.wait_log(f"gpio {IN1} failed twice: Input/output error", priority=syslog.LOG_ERR, start=mark)
        assert io.file_lines("/tmp/in1") == ["on"]

    def test_a_line_that_cannot_be_opened_is_named_and_never_polled(self, io, sandbox):
        io.start(input_config("0"))                 # line 60 does not exist
        sandbox.wait_log(f"Failed to open port {IN1}: No such file or directory", priority=syslog.LOG_ERR)
        assert io.dev.reads(IN1) == 0


class TestIgnitionAtBoot:
    CONFIG = NO_WATCHDOG + ("[gpio]\n"
                            f"gpio_ign = {IGN}\n"
                            "ignition = (0,echo on >> /tmp/ign)(0,echo off >> /tmp/ign)\n")

    def test_ign_boot_runs_the_on_action_at_the_first_poll(self, io):
        io.dev.set_input(IGN, 0)                    # on at boot
        io.start(self.CONFIG + "ign_boot = 1\n")
        assert io.wait_file_lines("/tmp/ign", 1) == ["on"]
        io.dev.settle(IGN)
        assert io.file_lines("/tmp/ign") == ["on"]

    def test_without_ign_boot_the_level_at_boot_is_no_change(self, io):
        io.dev.set_input(IGN, 0)
        io.start(self.CONFIG)
        io.dev.settle(IGN)
        io.dev.settle(IGN)
        assert io.file_lines("/tmp/ign") == []


class TestShutdown:
    """(0,CANCEL)(300,OFF): the 300 s countdown runs on loop ticks, which the simulator
    speeds up a hundredfold (3 s)."""
    CONFIG = NO_WATCHDOG + ("[gpio]\n"
                            f"gpio_ign = {IGN}\n"
                            "ignition = (0,CANCEL)(300,OFF)\n"
                            f"gpio_power = {POWER}\n")

    def start(self, io, ignition_on=True):
        io.dev.set_tick_divisor(100)
        io.dev.set_input(IGN, 0 if ignition_on else 1)
        io.dev.add_gpio(POWER)
        return io.start(self.CONFIG)

    def ticks_later(self, io, ticks):
        """Waits until at least `ticks` loop ticks have passed (the power output is written
        every second tick)."""
        start = len(io.dev.writes(POWER))
        wait_for(lambda: len(io.dev.writes(POWER)) >= start + ticks // 2, timeout=60,
                 what=f"{ticks} ticks")

    def test_ignition_back_on_within_the_countdown_only_postpones(self, io, sandbox):
        io.script(SHUTDOWN, "echo ran > /tmp/shutdown\n")
        self.start(io)
        mark = sandbox.log_mark()
        io.dev.set_input(IGN, 1)
        sandbox.wait_log("Committing suicide in 300 seconds", priority=syslog.LOG_INFO, start=mark)
        io.dev.set_input(IGN, 0)
        sandbox.wait_log("Suicide postponed", priority=syslog.LOG_INFO, start=mark)
        self.ticks_later(io, 1300)                  # past the end of the countdown
        texts = [l.text for l in sandbox.logs()[mark:] if l.ident == "sentrad"]
        assert texts == ["Committing suicide in 300 seconds", "Suicide postponed"]
        assert not sandbox.exists("/tmp/shutdown")
        assert signal.SIGUSR2 not in sandbox.pid1_signals()

    def test_off_for_the_whole_countdown_runs_the_script_then_powers_off(self, io, sandbox):
        # The script takes a moment and leaves a mark: the power-off must wait for its end.
        io.script(SHUTDOWN, "sleep 0.3; echo ran > /tmp/shutdown\n")
        self.start(io)
        mark = sandbox.log_mark()
        io.dev.set_input(IGN, 1)
        sandbox.wait_log("Calling suicide script.", priority=syslog.LOG_INFO, start=mark, timeout=60)
        assert sandbox.wait_pid1_signal(signal.SIGUSR2, timeout=10)
        assert sandbox.read_file("/tmp/shutdown") == b"ran\n"
        sandbox.wait_log("Sending SIGUSR2 to init process", priority=syslog.LOG_DEBUG, start=mark)
        assert sandbox.count_logs("No suicide script found.", start=mark) == 0

    def test_without_script_the_power_off_comes_at_once(self, io, sandbox):
        self.start(io)
        mark = sandbox.log_mark()
        io.dev.set_input(IGN, 1)
        sandbox.wait_log("No suicide script found.", priority=syslog.LOG_DEBUG, start=mark, timeout=60)
        assert sandbox.wait_pid1_signal(signal.SIGUSR2, timeout=10)

    def test_a_script_that_is_not_executable_is_named_and_skipped(self, io, sandbox):
        sandbox.write_file(SHUTDOWN, "#!/bin/sh\necho ran > /tmp/shutdown\n", mode=0o644)
        self.start(io)
        mark = sandbox.log_mark()
        io.dev.set_input(IGN, 1)
        sandbox.wait_log(f"Suicide script '{SHUTDOWN}' is not executable.", priority=syslog.LOG_WARNING,
                         start=mark, timeout=60)
        assert sandbox.wait_pid1_signal(signal.SIGUSR2, timeout=10)
        assert not sandbox.exists("/tmp/shutdown")
