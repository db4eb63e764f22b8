"""Admin commands of sentrad on the digital I/O and the message filter, with exact replies."""
import os
from pathlib import Path

import pytest

from io_rig import IGN, MODE, NO_WATCHDOG, POWER, RESET, STATUS
from sandbox import wait_for

IN1, IN2 = 60, 61


def two_inputs(extra=""):
    return (NO_WATCHDOG + "[gpio]\n"
            "input1 = (0,true)\n"
            f"gpio_in1 = {IN1}\n"
            "input2 = (0,true)\n"
            f"gpio_in2 = {IN2}\n" + extra)


class TestInputs:
    def test_gpi_and_show_gpi_show_the_negated_stored_levels(self, io):
        for gpio, level in ((IGN, 0), (RESET, 1), (MODE, 1), (IN1, 1), (IN2, 0)):
            io.dev.set_input(gpio, level)
        io.start(two_inputs())
        assert io.command("gpi") == "1,0,0,0,1"
        assert io.command("show_gpi") == "IGN = 1, RST = 0, MDE = 0, IO1 = 0, IO2 = 1"

    def test_the_reply_follows_a_change(self, io):
        for gpio in (IGN, RESET, MODE, IN1, IN2):
            io.dev.set_input(gpio, 1)
        io.start(two_inputs())
        assert io.command("gpi") == "0,0,0,0,0"
        io.dev.set_input(IN2, 0)
        io.dev.settle(IN2)
        assert io.command("gpi") == "0,0,0,0,1"

    def test_many_inputs_stop_within_100_characters(self, io):
        config = NO_WATCHDOG + "[gpio]\n" + "".join(f"input{k} = (0,true)\n" for k in range(1, 61))
        io.start(config)                           # no lines: every stored level is 0, shown 1
        gpi = io.command("gpi")
        assert gpi == "1,1,1" + ",1" * 47          # 99 characters; one more would be 101
        show = io.command("show_gpi")
        assert show == "IGN = 1, RST = 1, MDE = 1" + "".join(f", IO{k} = 1" for k in range(1, 9))
        assert len(show) == 97

    def test_hysteresis(self, io):
        io.start(two_inputs("hysteresis = 3,4\nhysteresis1 = 2,2\nhysteresis2 = 5\n"))
        assert io.command("hysteresis") == "ign: 3/4 , io1: 2/2, io2: 5/5"

    def test_hysteresis_stops_at_98_characters(self, io):
        config = NO_WATCHDOG + "[gpio]\n" + "".join(f"input{k} = (0,true)\n" for k in range(1, 21))
        io.start(config)
        expected = ("ign: 0/0 " + "".join(f", io{k}: 0/0" for k in range(1, 21)))[:98]
        assert io.command("hysteresis") == expected


class TestDips:
    @pytest.mark.parametrize("command, expected", [
        ("dips", "1,0,-1,1,1,0\n"),
        ("show_dips", "DIP[1-6] = 1, 0, -1, 1, 1, 0\n"),
    ])
    def test_a_missing_switch_reads_minus_one(self, io, command, expected):
        for gpio, level in zip((1122, 1123, 1125, 1126, 1127), (1, 0, 1, 1, 0)):
            io.dev.set_input(gpio, level)
        io.start(NO_WATCHDOG)
        assert io.command(command) == expected
        assert io.dev.mode(1122) == "in"


LED_STEP1 = (["57 write 0", "33 write 0"] + [f"{g} write 0" for g in (118, 119, 120, 121)]
             + [f"{POWER} write 1", f"{STATUS} write 1", "31 write 1"]
             + [f"{g} write 1" for g in (114, 115, 116, 117)])
LED_STEP2 = ([f"{POWER} write 0", f"{STATUS} write 0", "31 write 0"] + [f"{g} write 0" for g in (114, 115, 116, 117)]
             + ["57 write 1", "33 write 1"] + [f"{g} write 1" for g in (118, 119, 120, 121)])
LED_STEP3 = ["57 write 0", "33 write 0"] + [f"{g} write 0" for g in (118, 119, 120, 121)]
LED_LINES = [57, 31, 33, *range(114, 122)]


def block_at(log, block, start=0):
    for i in range(start, len(log) - len(block) + 1):
        if log[i:i + len(block)] == block:
            return i
    raise AssertionError(f"{block} not found in {log[start:]}")


def test_ledcheck_writes_the_led_sequence_in_three_steps(io, sandbox):
    for gpio in LED_LINES + [POWER, STATUS]:
        io.dev.add_gpio(gpio)
    p = io.start(NO_WATCHDOG + f"[gpio]\ngpio_power = {POWER}\ngpio_status = {STATUS}\n")
    assert io.silent("ledcheck") == b""
    wait_for(lambda: LED_STEP3[-1] in io.dev.requests()[-20:] and io.dev.writes(57)[-1:] == [0]
             and len(io.dev.writes(57)) == 3, timeout=15, what="the third step")
    log = io.dev.requests()
    opened = [f"{g} out" for g in LED_LINES]
    first = block_at(log, opened)
    one = block_at(log, LED_STEP1, first + len(opened))
    two = block_at(log, LED_STEP2, one + len(LED_STEP1))
    three = block_at(log, LED_STEP3, two + len(LED_STEP2))
    # Only the outputs' refresh (every second tick) comes between: 8 ticks, 2 s, per step.
    for a, b in ((one + len(LED_STEP1), two), (two + len(LED_STEP2), three)):
        between = log[a:b]
        assert all(r.startswith((f"{POWER} ", f"{STATUS} ")) for r in between), between
        assert 3 <= sum(r.startswith(f"{POWER} ") for r in between) <= 5
    # The LED lines are closed again.
    fds = [os.readlink(f) for f in Path(f"/proc/{p.pid}/fd").iterdir()]
    assert not [f for f in fds if any(f.endswith(f"/gpio/{g}") for g in LED_LINES)]


def test_ledcheck_skips_missing_lines(io):
    io.dev.add_gpio(57)
    io.start(NO_WATCHDOG + "[gpio]\ngpio_power = 0\ngpio_status = 0\n")
    io.silent("ledcheck")
    wait_for(lambda: len(io.dev.writes(57)) == 3, timeout=15, what="three writes to line 57")
    assert io.dev.writes(57) == [0, 1, 0]


FILTER = (NO_WATCHDOG + "[gps]\n"
          "filter = GPS1;$GPRMC=1;$GPGSV=10\n"
          "filter = GPS1:2;$GPRMC=0,100\n"
          "filter = NAV;$GPGGA=5\n")


class TestFilter:
    def test_profile_show_select_and_list(self, io):
        io.start(FILTER)
        assert io.command("profile GPS1") == "Current profile for 'GPS1': 0\n"
        assert io.command("profile GPS1 2") == "Switching profile 'GPS1' to 2\n"
        assert io.command("profile GPS1") == "Current profile for 'GPS1': 2\n"
        assert io.command("profile NAV -3") == "Switching profile 'NAV' to 0\n"
        assert io.command("profile") == "Current filter profiles:\nGPS1: 2\nNAV: 0\n"

    def test_profile_replies_stop_at_62_characters(self, io):
        io.start(FILTER)
        name = "C" * 80
        assert io.command(f"profile {name}") == f"Current profile for '{name}"[:62]

    def test_rules(self, io):
        io.start(FILTER)
        gps1_0 = "Chain: GPS1, Profile: 0, Rules: 2\n$GPRMC=1,0\n$GPGSV=10,0\n"
        gps1_2 = "Chain: GPS1, Profile: 2, Rules: 1\n$GPRMC=0,100\n"
        nav = "Chain: NAV, Profile: 0, Rules: 1\n$GPGGA=5,0\n"
        assert io.command("rules") == gps1_0 + gps1_2 + nav
        assert io.command("rules GPS1") == gps1_0 + gps1_2
        assert io.command("rules GPS1 2") == gps1_2

    @pytest.mark.parametrize("argument, reply", [
        ("GPS1", "filter <GPS1:all> reset"),
        ("GPS1 current", "filter <GPS1:current> reset"),
        ("GPS1 2", "filter <GPS1:2> reset"),
    ])
    def test_filter_reset(self, io, argument, reply):
        io.start(FILTER)
        assert io.command(f"filter_reset {argument}") == reply

    def test_filter_reset_without_chain_does_nothing(self, io):
        io.start(FILTER)
        assert io.silent("filter_reset") == b""

    def test_rules_debug_writes_the_rules_to_the_log(self, io, sandbox):
        io.start(FILTER)
        mark = sandbox.log_mark()
        assert io.silent("rules_debug") == b""
        wait_for(lambda: any("GPS1" in l.text for l in sandbox.logs()[mark:]), what="the rule dump")
