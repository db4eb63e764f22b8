"""The reset and mode buttons of sentrad: the press duration picks the action. The device
simulator freezes the daemon's monotonic clock at the press and moves it to the release, so a
hold of any length takes two polls."""
import syslog

import pytest

from io_rig import MODE, NO_WATCHDOG, RESET

BUTTONS = (NO_WATCHDOG + "[gpio]\n"
           f"gpio_but = {RESET}\n"
           "button = 5,echo n5 >> /tmp/reset\n"
           "button = 2,echo n2 >> /tmp/reset\n"
           f"gpio_mode = {MODE}\n"
           "mode = 2,echo m2 >> /tmp/mode\n"
           "mode = 10,CANCEL\n")            # a built-in function is never a press action


@pytest.mark.parametrize("held, seconds, command", [
    (3.5, 3, "echo n2 >> /tmp/reset"),
    (5.2, 5, "echo n5 >> /tmp/reset"),
    (1.0, 1, None),
    (2.0, 2, None),                          # N must be exceeded, not reached
    (60.999999, 60, "echo n5 >> /tmp/reset"),
])
def test_reset_button_hold_picks_the_longest_exceeded_action(io, sandbox, held, seconds, command):
    io.dev.set_input(RESET, 1)
    io.start(BUTTONS)
    mark = sandbox.log_mark()
    io.dev.hold(RESET, held)
    line = sandbox.wait_log(f"reset button pressed ({seconds} s): {command or 'No action'}",
                            priority=syslog.LOG_NOTICE, start=mark)
    assert line.newline
    if command:
        assert io.wait_file_lines("/tmp/reset", 1) == [command.split()[1]]
    else:
        io.dev.settle(RESET)
        assert io.file_lines("/tmp/reset") == []


@pytest.mark.parametrize("held, seconds", [(62.0, 62), (61.0, 61)])
def test_a_hold_beyond_sixty_seconds_is_ignored(io, sandbox, held, seconds):
    io.dev.set_input(RESET, 1)
    io.start(BUTTONS)
    mark = sandbox.log_mark()
    io.dev.hold(RESET, held)
    sandbox.wait_log(f"reset gpio: Ignoring out of range press [0..60s]: {seconds}s",
                     priority=syslog.LOG_WARNING, start=mark)
    io.dev.settle(RESET)
    assert sandbox.count_logs("reset button pressed", start=mark) == 0
    assert io.file_lines("/tmp/reset") == []


def test_the_mode_button_has_its_own_list_and_skips_functions(io, sandbox):
    io.dev.set_input(MODE, 1)
    io.start(BUTTONS)
    mark = sandbox.log_mark()
    io.dev.hold(MODE, 12)                    # beyond the CANCEL entry at 10: not taken
    sandbox.wait_log("reset button pressed (12 s): echo m2 >> /tmp/mode", priority=syslog.LOG_NOTICE,
                     start=mark)
    assert io.wait_file_lines("/tmp/mode", 1) == ["m2"]
    assert sandbox.count_logs("Suicide postponed", start=mark) == 0


def test_release_without_a_seen_press_is_reported(io, sandbox):
    io.dev.set_input(RESET, 0)               # held down while the daemon starts
    io.start(BUTTONS)
    mark = sandbox.log_mark()
    io.dev.set_input(RESET, 1)
    sandbox.wait_log(f"gpio {RESET} positive edge missed. Ignoring negative edge", priority=syslog.LOG_ERR,
                     start=mark)
    io.dev.settle(RESET)
    assert sandbox.count_logs("reset button pressed", start=mark) == 0


def test_a_negative_hold_is_out_of_range(io, sandbox):
    io.dev.set_input(RESET, 1)
    io.start(BUTTONS)
    mark = sandbox.log_mark()
    # Monotonic time runs backwards between press and release: a negative hold.
    io.dev.run_script(RESET, ["0@2000", "1@1999"])
    sandbox.wait_log("reset gpio: Ignoring out of range press [0..60s]: -1s", start=mark)
