"""The power and status outputs of sentrad, written every second tick."""
from io_rig import NO_WATCHDOG, POWER, STATUS
from sandbox import wait_for

CONFIG = NO_WATCHDOG + f"[gpio]\ngpio_power = {POWER}\ngpio_status = {STATUS}\n"


def test_power_output_is_a_square_wave(io):
    io.dev.add_gpio(POWER)
    io.start(CONFIG)
    wait_for(lambda: len(io.dev.writes(POWER)) >= 6, what="six power writes")
    assert io.dev.mode(POWER) == "out"
    assert io.dev.writes(POWER)[:6] == [1, 0, 1, 0, 1, 0]


def test_status_output_follows_the_connection_lock(io, sandbox):
    io.dev.add_gpio(STATUS)
    io.start(CONFIG)
    wait_for(lambda: len(io.dev.writes(STATUS)) >= 2, what="status writes")
    assert set(io.dev.writes(STATUS)) == {0}
    sandbox.write_file("/var/lock/ppp0", "")
    wait_for(lambda: io.dev.level(STATUS) == 1, what="status on")
    sandbox.host_path("/var/lock/ppp0").unlink()
    wait_for(lambda: io.dev.level(STATUS) == 0, what="status off")


def test_output_zero_is_disabled(io, sandbox):
    io.dev.add_gpio(POWER)
    io.start(NO_WATCHDOG + "[gpio]\ngpio_power = 0\n")
    io.command("pic")
    assert io.dev.mode(POWER) is None
    assert sandbox.count_logs(f"Failed to open port {POWER}") == 0
