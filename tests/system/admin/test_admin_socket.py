"""The administration socket of sentrad as local tools meet it: one command line per write,
raw text replies, nothing at all for unknown commands, and "reload"."""
import syslog

from admin_rig import UNKNOWN, gps_config, marker_config, marker_line

HELP_FIRST = "INFO: Available commands:\n"
HELP_LAST = "INFO: quit : exit program, also ctrl-d\n"
QUEUE_EMPTY = "Buflen = 0\nQueue len = 0\n"


def test_help_answers_53_lines(sandbox, admin):
    p = admin.start(marker_config("m0"))
    c = admin.connect()
    c.sendall(b"help\n")
    lines = admin.lines(c, 53)
    assert len(lines) == 53
    assert lines[0] == HELP_FIRST
    assert lines[41] == "INFO: gptxt [text]: send [text] as $GPTXT message\n"
    assert lines[52] == HELP_LAST
    assert admin.nothing_more(c, wait=0.3)
    assert p.alive()


def test_a_200_byte_line_is_read_as_two_commands(sandbox, admin):
    admin.start(marker_config("m0"))
    c = admin.connect()
    # One write: 120 bytes that read as "gps_queue", then 80 that read as "help".
    line = b"gps_queue".ljust(120) + b"help".ljust(80)
    assert len(line) == 200
    c.sendall(line)
    reply = admin.read_until(c, lambda b: b.endswith(HELP_LAST.encode()))
    assert reply.decode().startswith(QUEUE_EMPTY + HELP_FIRST)
    assert reply.count(b"\n") == 2 + 53


def test_an_unknown_command_gets_no_reply_and_one_log_line(sandbox, admin):
    p = admin.start(marker_config("m0"))
    c = admin.connect()
    mark = sandbox.log_mark()
    c.sendall(b"frobnicate now")
    sandbox.wait_log(UNKNOWN.format("frobnicate"), priority=syslog.LOG_ERR, start=mark)
    # The next command's reply is the first thing the client gets.
    c.sendall(b"gps_queue")
    assert admin.read_until(c, lambda b: b.endswith(b"Queue len = 0\n")) == QUEUE_EMPTY.encode()
    assert sandbox.count_logs(UNKNOWN.format("frobnicate"), start=mark) == 1
    assert [l for l in sandbox.logs()[mark:] if "admin sock" in l.text] == \
        [sandbox.wait_log(UNKNOWN.format("frobnicate"), start=mark)]
    assert p.alive()


def test_quit_and_commands_without_operation_leave_the_daemon_alone(sandbox, admin):
    p = admin.start(marker_config("m0"))
    c = admin.connect()
    for command in (b"quit", b"ledcheck", b"   "):
        c.sendall(command)
        assert admin.nothing_more(c, wait=0.3)
    # Without a receiver a restart request goes nowhere, and says what it asked for.
    c.sendall(b"gpsrestart cold")
    assert admin.read_until(c, lambda b: b.endswith(b"\0")) == b"GPS receiver reset\0"
    c.sendall(b"gps_queue")
    assert admin.read_until(c, lambda b: b.endswith(b"Queue len = 0\n")) == QUEUE_EMPTY.encode()
    assert p.alive()


def test_clients_that_vanish_do_not_disturb_the_others(sandbox, admin):
    p = admin.start(marker_config("m0"))
    for _ in range(5):
        gone = admin.connect()
        gone.sendall(b"help")
        gone.close()
    c = admin.connect()
    c.sendall(b"help")
    assert len(admin.lines(c, 53)) == 53
    assert p.alive()


def test_reload_rereads_the_file_and_keeps_the_connections(sandbox, admin):
    p = admin.start(marker_config("first"))
    sandbox.wait_log(marker_line("first"))
    c = admin.connect()
    for marker, command in (("second", b"reload"), ("third", b"reload all")):
        sandbox.write_file("/etc/tessaro.conf", marker_config(marker))
        mark = sandbox.log_mark()
        c.sendall(command)
        sandbox.wait_log(marker_line(marker), start=mark)
        # The socket was kept (not bound anew): the same connection still works.
        c.sendall(b"gps_queue")
        assert admin.read_until(c, lambda b: b.endswith(b"Queue len = 0\n")) == QUEUE_EMPTY.encode()
    assert admin.nothing_more(c)
    assert p.alive()
