"""sentractl, the console of sentrad's administration socket, against the running daemon:
one command from a script with the exit status telling whether a reply came, replies
with NUL bytes, a daemon that is not running, and the interactive console on a terminal
(Tab completion of command names, a command and its reply, history)."""
import socket

import pytest

from admin_rig import marker_config

HELP_FIRST = "INFO: Available commands:\n"
HELP_LAST = "INFO: quit : exit program, also ctrl-d\n"
QUEUE = "Buflen = 0\nQueue len = 0\n"
NO_REPLY, UNREACHABLE, USAGE = 1, 2, 64


def test_one_shot_help_prints_the_53_lines_of_the_daemon(console):
    console.admin.start(marker_config("m0"))
    r = console.run("help")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines(keepends=True)
    assert len(lines) == 53
    assert lines[0] == HELP_FIRST and lines[-1] == HELP_LAST
    assert "INFO: gps_queue : Show status of GPS message queue (debug)\n" in lines
    assert r.stderr == ""


# One daemon, one step after the other: (arguments, exit status, standard output, what
# standard error holds).
ONE_SHOT = [
    # The reply as it is, exit 0.
    (["gps_queue"], 0, QUEUE, ""),
    (["gps"], 0, "GPS message processing is on\n", ""),
    # -r: the bytes exactly as the daemon wrote them, the NUL after its prefix included.
    # Arguments are joined with one blank into one command line.
    (["-r", "gps", "off"], 0, "GPS message processing \0stopped\n", ""),
    # Shown, the NUL is left out.
    (["gps"], 0, "GPS message processing is off\n", ""),
    (["gps", "on"], 0, "GPS message processing started\n", ""),
    # A fixed reply that ends in the NUL of the daemon's buffer and no line end: shown
    # without the NUL, ending its line.
    (["gpsrestart", "cold"], 0, "GPS receiver reset\n", ""),
    (["-r", "gpsrestart", "cold"], 0, "GPS receiver reset\0", ""),
    # Commands that answer nothing, and unknown ones: exit 1 after the wait.
    (["-w", "0.5", "out_on"], NO_REPLY, "", 'no reply to "out_on"'),
    (["-w", "0.5", "frobnicate"], NO_REPLY, "", 'no reply to "frobnicate"'),
    # Lines the daemon would split or misread never leave the console.
    (["gptxt", "x" * 115], USAGE, "", "longer than 120 bytes"),
    (["gptxt", "a\nb"], USAGE, "", "control character"),
    (["gptxt", "a\tb"], USAGE, "", "control character"),
    (["-w", "soon", "help"], USAGE, "", "-w wants a number"),
]


def test_one_shot_replies_and_exit_status(sandbox, console):
    p = console.admin.start_with_receiver()
    wrong = []
    for args, status, out, err in ONE_SHOT:
        mark = sandbox.log_mark()
        r = console.run(*args)
        if (r.returncode, r.stdout) != (status, out) or err not in r.stderr or (not err and r.stderr):
            wrong.append((args, r.returncode, r.stdout, r.stderr))
        if status == USAGE:
            # Nothing reached the daemon: the next reply is the first thing it says, and
            # it saw no command it did not know.
            if console.run("gps_queue").stdout != QUEUE or \
                    [l for l in sandbox.logs()[mark:] if "admin sock" in l.text]:
                wrong.append((args, "reached the daemon"))
    assert not wrong
    assert p.alive()


def test_one_shot_the_exact_line_is_accepted(console):
    """120 bytes are one read of the daemon: the whole line is one command."""
    console.admin.start(marker_config("m0"))
    r = console.run("-w", "0.5", "frobnicate", "x" * 109)
    assert r.returncode == NO_REPLY and "longer than" not in r.stderr, r.stderr


def stale_socket(sandbox):
    """A socket file nobody listens on, as a killed daemon leaves it."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(sandbox.host_path("/var/spool/gpio_admin.sock")))
    s.close()


@pytest.mark.parametrize("leave", [lambda sb: None, stale_socket], ids=["no socket", "stale socket"])
def test_a_daemon_that_is_not_running_is_named_with_exit_2(sandbox, console, leave):
    leave(sandbox)
    r = console.run("help")
    assert r.returncode == UNREACHABLE
    assert r.stdout == ""
    assert "sentractl: sentrad is not running" in r.stderr
    assert "/var/spool/gpio_admin.sock" in r.stderr


def test_commands_from_a_pipe_each_get_their_reply(console):
    console.admin.start(marker_config("m0"))
    help_text = console.run("help").stdout
    assert help_text.count("\n") == 53
    lines = ["gps_queue", "", "frobnicate", "gps_queue\0help", "gptxt " + "x" * 2000, "gpsrestart",
             "help", "quit", "gps_queue"]
    r = console.run("-w", "0.5", input="\n".join(lines) + "\n")
    assert r.returncode == 0, r.stderr
    # Blank lines are passed over, unknown commands print nothing, lines the daemon would
    # misread are refused, nothing after "quit" is sent.
    assert r.stdout == QUEUE + "GPS receiver reset\n" + help_text
    assert r.stderr == ("sentractl: control character in the command line\n"
                        "sentractl: command line too long\n")


def test_interactive_completes_runs_and_remembers(console):
    console.admin.start(marker_config("m0"))
    t = console.terminal("-w", "0.5")
    t.wait_for(b"sentrad> ")

    # A unique prefix completes to the whole name: "gps_q" alone is no command and would
    # get no reply (the terminal shows the completion as a redraw, so the reply is the proof).
    t.keys(b"gps_q\t\r")
    t.wait_for(b"Queue len = 0\r\n")
    t.wait_for(b"sentrad> ")

    # An ambiguous prefix lists the names it begins (as the daemon's "help" has them).
    t.keys(b"ekfo\t")
    listing = t.wait_for(b"sentrad> ")
    assert b"ekfon  ekfoff" in listing and b"ekfstatus" not in listing
    t.keys(b"n\r")
    t.wait_for(b"EKF status message enabled.\r\n")   # its NUL dropped, its line ended

    # A command without reply says so.
    t.keys(b"out_on\r")
    t.wait_for(b"(no reply)")
    # The history: arrow up twice brings back "ekfon" (the line before "out_on").
    t.keys(b"\x1b[A\x1b[A\r")
    t.wait_for(b"EKF status message enabled.\r\n")

    t.keys(b"quit\r")
    assert t.proc.wait(timeout=5) == 0
    saved = (console.home / ".sentractl_history").read_text()
    assert "gps_queue" in saved and "ekfon" in saved
