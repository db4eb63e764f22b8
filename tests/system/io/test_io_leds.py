"""The switch-port LEDs of sentrad: with DHCP rebinding on, a change of a port's LED runs the
switch script with the port's index."""
import syslog
import time

from io_rig import NO_WATCHDOG, SWITCH
from sandbox import wait_for

LEDS = (1117, 1118, 1119, 1120)


def test_led_change_runs_the_switch_script_with_the_port_index(io, sandbox):
    for gpio in LEDS:
        io.dev.add_gpio(gpio, 0)
    io.script(SWITCH, 'echo "$@" >> /tmp/switch\n')
    io.start(NO_WATCHDOG + "[switch]\ndhcp_rebind = yes\n")
    for gpio in LEDS:
        assert io.dev.wait_irq_armed(gpio)
        assert io.dev.mode(gpio) == "irq 6"
    io.dev.fire(1119, level=1)                  # third port
    assert io.wait_file_lines("/tmp/switch", 1) == ["in 2"]
    io.dev.fire(1117, level=1)
    assert io.wait_file_lines("/tmp/switch", 2) == ["in 2", "in 0"]
    assert io.command("switch") == "Switch Ports: down, up, down, up\n"


def test_configured_led_lines_are_used(io):
    io.dev.add_gpio(1300)
    io.script(SWITCH, 'echo "$@" >> /tmp/switch\n')
    io.start(NO_WATCHDOG + "[switch]\ndhcp_rebind = yes\nethled4 = 1300\n")
    assert io.dev.wait_irq_armed(1300)
    io.dev.fire(1300)
    assert io.wait_file_lines("/tmp/switch", 1) == ["in 3"]


def test_without_dhcp_rebind_no_led_device_is_opened(io, sandbox):
    for gpio in LEDS:
        io.dev.add_gpio(gpio, 0)
    io.start(NO_WATCHDOG)
    assert io.command("switch") == "Switch Ports: unknown, unknown, unknown, unknown\n"
    assert [r for r in io.dev.requests() if int(r.split()[0]) in LEDS] == []
    assert all(io.dev.reads(gpio) == 0 for gpio in LEDS)
    assert sandbox.count_logs("Could not open ethled") == 0


def test_missing_led_lines_are_named_and_the_others_watched(io, sandbox):
    io.dev.add_gpio(1118, 0)
    io.script(SWITCH, 'echo "$@" >> /tmp/switch\n')
    io.start(NO_WATCHDOG + "[switch]\ndhcp_rebind = yes\n")
    for gpio in (1117, 1119, 1120):
        sandbox.wait_log(f"Could not open ethled {gpio}: No such file or directory", priority=syslog.LOG_WARNING)
    assert io.dev.wait_irq_armed(1118)
    io.dev.fire(1118)
    assert io.wait_file_lines("/tmp/switch", 1) == ["in 1"]
    assert io.command("switch") == "Switch Ports: unknown, up, unknown, unknown\n"


def test_a_flapping_led_runs_one_script_at_a_time_and_one_more_after(io):
    io.dev.add_gpio(1119, 0)
    io.script(SWITCH, 'echo "start $*" >> /tmp/switch; sleep 0.5; echo "end $*" >> /tmp/switch\n')
    io.start(NO_WATCHDOG + "[switch]\ndhcp_rebind = yes\n")
    assert io.dev.wait_irq_armed(1119)
    io.dev.fire(1119, level=1)
    io.wait_file_lines("/tmp/switch", 1)
    for level in (0, 1, 0, 1):                  # while the first run still sleeps
        io.dev.fire(1119, level=level)
        time.sleep(0.02)
    assert io.wait_file_lines("/tmp/switch", 4) == ["start in 2", "end in 2"] * 2
    time.sleep(1.0)                             # no third run follows
    assert io.file_lines("/tmp/switch") == ["start in 2", "end in 2"] * 2
