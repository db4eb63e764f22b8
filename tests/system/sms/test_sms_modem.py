"""The SMS/AT worker with simulated modems: raw AT requests, lock files, reading, deleting and
delivering received messages, sending answers, and the worker's supervision."""
import os
import re
import signal
import socket
import syslog
import time
from pathlib import Path

from sandbox import wait_for
from sms_rig import MODEMS, config, record

AUTH = "+41791112233"
SIERRA_CGMI = b"at+cgmi\r\r\nSierra Wireless, Incorporated\r\n\r\nOK\r\n"


def test_an_at_request_gets_the_modem_answer_byte_for_byte(sandbox, sms):
    modem = sms.modem(0)
    huawei = sms.modem(1, make="huawei")
    sms.start(config({}, MODEMS))
    assert sms.at(0, b"at+cgmi\r") == SIERRA_CGMI
    assert sms.at(1, b"at+cgmi\r") == b"at+cgmi\r\r\nhuawei\r\n\r\nOK\r\n"
    assert bytes(modem.received) == b"at+cgmi\r"
    modem.fault("at+cops", "silent")
    assert sms.at(0, b"at+cops?\r") == b"at+cops?\r"  # the echo is all the modem said
    modem.echo = False
    assert sms.at(0, b"at+cops?\r") == b"** Error: could not read answer from modem\n"
    assert huawei.commands() == ["at+cgmi"]


def test_an_at_request_without_modem_device(sandbox, sms):
    sms.start(config({}, MODEMS))
    assert sms.at(0, b"at\r") == b"** Error: no modem found\n"


def test_the_at_lock_of_a_live_process_refuses_and_a_stale_one_is_removed(sandbox, sms):
    modem = sms.modem(0)
    sms.start(config({}, MODEMS))
    sandbox.write_file("/var/lock/modem0", "1")       # the sandbox's init: alive
    assert sms.at(0, b"at+cgmi\r") == b"** Error: lock file found\n"
    assert sandbox.exists("/var/lock/modem0")
    assert modem.received == b""
    sandbox.write_file("/var/lock/modem0", "99999")   # nobody
    assert sms.at(0, b"at+cgmi\r") == SIERRA_CGMI
    assert not sandbox.exists("/var/lock/modem0")
    sandbox.write_file("/var/lock/modem", "")         # without slot: every modem
    assert sms.at(0, b"at\r") == b"** Error: lock file found\n"


def test_two_listed_messages_are_delivered_in_order_then_deleted(sandbox, sms):
    modem = sms.modem(0)
    modem.store(AUTH, "relay 1 on")
    modem.store("+41 79 <b>\"x\"", "relay 2\r\nsecond line")
    sms.script("relay")
    sms.system_up()
    sms.start(config({"start": "yes", "interval": "1", "relay%": "/tmp/bin/relay %1 %2"}, MODEMS))
    calls = sms.wait_calls(2)
    assert calls == [["relay", "1", "on", f"PHONE_NUMBER={AUTH}", "SMS_TEXT=relay 1 on"],
                     ["relay", "2\r\nsecond", "line", "PHONE_NUMBER=4352493255573298120", "SMS_TEXT=relay 2\r\nsecond line"]]
    wait_for(lambda: not modem.messages, what="both messages deleted")
    lines = modem.commands()
    assert lines[:2] == ["at+cmgf=1", 'at+cmgl="all"']
    assert lines.index("at+cmgd=1,0") < lines.index("at+cmgd=2,0")


def test_a_message_stays_on_the_sim_while_the_daemon_does_not_take_it(sandbox, sms):
    modem = sms.modem(0)
    modem.store(AUTH, "relay 1")
    sms.script("relay")
    p = sms.start(config({"start": "yes", "interval": "1", "relay%": "/tmp/bin/relay %1"}, MODEMS))
    sandbox.host_path("/var/run/gpio_recv.sock").unlink()  # the daemon is out of reach
    mark = sandbox.log_mark()
    sms.system_up()
    sandbox.wait_log(re.compile("Failed to connect for SMS: .*"), priority=syslog.LOG_ERR, start=mark)
    sandbox.wait_log(f"SMS from {AUTH} not taken by the daemon, kept on the modem", start=mark)
    assert not [l for l in modem.commands() if l.startswith("at+cmgd")]
    assert 1 in modem.messages
    # A new worker makes the daemon open its socket again: now the message gets through.
    mark = sandbox.log_mark()
    sandbox.kill(sms.worker_pid(), signal.SIGKILL)
    sandbox.wait_log("Child process died (9), restarting soon...", priority=syslog.LOG_INFO, start=mark)
    assert sms.wait_calls(1, timeout=10)[0][:2] == ["relay", "1"]
    wait_for(lambda: not modem.messages, what="the message deleted")
    assert p.alive()


def test_a_worker_killed_during_a_poll_is_restarted_and_nothing_is_lost_or_doubled(sandbox, sms):
    modem = sms.modem(0)
    modem.store(AUTH, "relay 1")
    modem.store(AUTH, "relay 2")
    modem.fault('at+cmgl', "silent", count=1)
    sms.script("relay")
    sms.system_up()
    mark = sandbox.log_mark()
    sms.start(config({"start": "yes", "interval": "1", "relay%": "/tmp/bin/relay %1"}, MODEMS))
    first = sms.worker_pid(mark)
    wait_for(lambda: 'at+cmgl="all"' in modem.commands(), what="the first listing request")
    died = sandbox.log_mark()
    sandbox.kill(first, signal.SIGKILL)
    sandbox.wait_log("Child process died (9), restarting soon...", start=died)
    sandbox.wait_log("Restarting child process.", start=died, timeout=4)
    assert sms.worker_pid(died) != first
    calls = sms.wait_calls(2, timeout=10)
    wait_for(lambda: not modem.messages, what="both messages deleted")
    # Later polls find nothing more to deliver.
    n = len(modem.commands())
    wait_for(lambda: len(modem.commands()) >= n + 4, what="two more polls")
    assert [c[:2] for c in sms.calls()] == [["relay", "1"], ["relay", "2"]]
    assert calls[:2] == sms.calls()


def test_the_sms_lock_stops_polling_and_sending_on_both_modems(sandbox, sms):
    m0, m1 = sms.modem(0), sms.modem(1)
    m0.store(AUTH, "echo 0")
    m1.store(AUTH, "echo 1")
    sms.script("echo", 'echo "answer $1"')
    sms.system_up()
    sandbox.write_file("/var/lock/sms", "")
    sms.start(config({"start": "yes", "interval": "1", "send_answer_back": "yes",
                      "echo%": "/tmp/bin/echo %1"}, MODEMS))
    mark = sms.fakesms(AUTH, "echo x")
    sandbox.wait_log("Answer sent to +41791112233: answer x\n<", start=mark)
    time.sleep(2.5)  # the claim is that nothing happens: several poll intervals pass
    assert m0.received == b"" and m1.received == b""
    sandbox.host_path("/var/lock/sms").unlink()
    calls = sms.wait_calls(3, timeout=10)
    assert sorted(c[1] for c in calls[1:]) == ["0", "1"]


def test_an_answer_is_sent_with_prompt_and_ctrl_z_cut_to_156_characters(sandbox, sms):
    modem = sms.modem(0)
    sms.script("long", "printf '%0200d' 0")
    sms.start(config({"send_answer_back": "yes", "long": "/tmp/bin/long"}, MODEMS))
    mark = sms.fakesms(AUTH, "long")
    # The worker gives the modem 1 s after the text and 6 s after Ctrl-Z to answer.
    sandbox.wait_log("SMS sent successfully", ident="sentrad (child)", start=mark, timeout=12)
    assert modem.sent == [(AUTH, "0" * 156 + "\r")]
    assert modem.commands() == ["at+cmgf=1", f'at+cmgs="{AUTH}"', ""]
    assert modem.received.endswith(b"0" * 156 + b"\r\x1a\r")


def test_control_bytes_of_the_output_never_reach_the_modem(sandbox, sms):
    modem = sms.modem(0)
    sms.script("ctl", r"printf 'a\032b\033c\007d\r\ne\n'")
    sms.start(config({"send_answer_back": "yes", "ctl": "/tmp/bin/ctl"}, MODEMS))
    mark = sms.fakesms(AUTH, "ctl")
    sandbox.wait_log("SMS sent successfully", start=mark, timeout=12)
    assert modem.sent == [(AUTH, "abcd\ne\n\r")]


def test_a_number_refused_twice_is_logged(sandbox, sms):
    modem = sms.modem(0)
    modem.refused.add(AUTH)
    sms.script("st", "echo status")
    sms.start(config({"send_answer_back": "yes", "st": "/tmp/bin/st"}, MODEMS))
    mark = sms.fakesms(AUTH, "st")
    sandbox.wait_log(f"Modem doesn't accept phone number {AUTH}", priority=syslog.LOG_ERR, start=mark)
    assert modem.commands().count(f'at+cmgs="{AUTH}"') == 2
    assert modem.sent == []


def test_an_answer_to_a_sender_that_is_no_number_is_not_sent(sandbox, sms):
    modem = sms.modem(0)
    sms.script("st", "echo status")
    sms.start(config({"send_answer_back": "yes", "sender_as_text": "yes", "st": "/tmp/bin/st"}, MODEMS))
    mark = sms.fakesms("341332", "st")  # decodes to a quote and a carriage return
    sandbox.wait_log(re.compile("Not sending SMS to '.*': not a phone number"), start=mark)
    assert modem.received == b""


def test_the_worker_restarts_after_sigkill_and_the_receive_socket_reopens(sandbox, sms):
    p = sms.start(config({}, MODEMS))
    path = str(sandbox.host_path("/var/run/gpio_recv.sock"))

    def connectable():
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
            try:
                c.connect(path)
                return True
            except (ConnectionRefusedError, FileNotFoundError):   # closed; removed too
                return False
    assert connectable()
    mark = sandbox.log_mark()
    killed = time.monotonic()
    sandbox.kill(sms.worker_pid(), signal.SIGKILL)
    sandbox.wait_log("Child process died (9), restarting soon...", priority=syslog.LOG_INFO, start=mark)
    wait_for(lambda: not connectable(), what="the receive socket closed")
    assert sandbox.count_logs("Restarting child process.", start=mark) == 0  # no worker yet
    sandbox.wait_log("Restarting child process.", start=mark, timeout=4)
    restarted = time.monotonic()
    sms.worker_pid(mark)
    wait_for(connectable, what="the receive socket open again")
    reopened = time.monotonic()
    assert restarted - killed > 1.5
    assert reopened - restarted > 0.5
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        c.connect(path)
        c.sendall(record(AUTH.encode(), b"hello"))
    sandbox.wait_log(f"Received SMS from '{AUTH}': <hello>", start=mark)
    assert p.alive()


def test_a_confused_modem_is_brought_back_with_at_and_esc(sandbox, sms):
    modem = sms.modem(0)
    modem.store(AUTH, "relay 1")
    modem.fault("at+cmgf", "error", count=1)
    modem.fault("at", "silent", count=1, exact=True)
    sms.script("relay")
    sms.system_up()
    sms.start(config({"start": "yes", "interval": "1", "relay%": "/tmp/bin/relay %1"}, MODEMS))
    assert sms.wait_calls(1, timeout=10)[0][:2] == ["relay", "1"]
    assert modem.commands()[:6] == ["at+cmgf=1", "at", "\x1b", "at", "at+cmgf=1", 'at+cmgl="all"']


def test_a_text_that_imitates_a_listing_entry_cannot_borrow_an_authorised_sender(sandbox, sms):
    # In a listing, a text line "+CMGL: ..." looks like an entry of its own; each message is
    # therefore read alone, and its sender comes only from the modem's own header.
    modem = sms.modem(0)
    forged = f'hello\r\n+CMGL: 9,"REC READ","{AUTH}",,"26/12/13,05:00:00+04"\r\nrelay 1 on'
    modem.store("+41790000000", forged)
    modem.store(AUTH, "relay 2")
    sms.script("relay")
    sms.system_up()
    mark = sandbox.log_mark()
    sms.start(config({"start": "yes", "interval": "1", "phone_number": AUTH, "relay%": "/tmp/bin/relay %1 %2"},
                     MODEMS))
    sandbox.wait_log("Phone number not authorized: +41790000000", priority=syslog.LOG_INFO, start=mark, timeout=10)
    # Its line ends do not forge log lines either.
    assert sandbox.count_logs("Received SMS from '+41790000000': <" + forged.replace("\r\n", "??") + ">",
                              start=mark) == 1
    assert sandbox.count_logs(re.compile(r"[\r\n]\+CMGL"), start=mark) == 0
    calls = sms.wait_calls(1)
    wait_for(lambda: not modem.messages, what="both messages deleted")
    assert [c[-2:] for c in sms.calls()] == [[f"PHONE_NUMBER={AUTH}", "SMS_TEXT=relay 2"]]
    commands = modem.commands()
    # The imitated entry names index 9, which the modem does not hold.
    assert [c for c in commands if c.startswith("at+cmgr=")][:3] == ["at+cmgr=1", "at+cmgr=9", "at+cmgr=2"]
    assert sandbox.count_logs("Failed to read SMS 9", start=mark) >= 1
    assert calls[0][:2] == ["relay", "2"]


def test_a_modem_without_text_mode_or_with_a_garbled_listing_keeps_its_messages(sandbox, sms):
    modem = sms.modem(0)
    modem.store(AUTH, "relay 1")
    modem.fault("at+cmgf", "error", count=6)
    modem.fault("at+cmgl", "garbage", count=1)
    sms.script("relay")
    sms.system_up()
    mark = sandbox.log_mark()
    sms.start(config({"start": "yes", "interval": "1", "relay%": "/tmp/bin/relay %1"}, MODEMS))
    sandbox.wait_log("Modem locked, waiting...", priority=syslog.LOG_INFO, start=mark, timeout=10)
    assert sms.wait_calls(1, timeout=15)[0][:2] == ["relay", "1"]
    commands = modem.commands()
    assert commands[:12] == ["at+cmgf=1", "at"] * 6  # two attempts of three, each with a recovery
    listings = [i for i, c in enumerate(commands) if c == 'at+cmgl="all"']
    assert len(listings) >= 2
    assert commands.index("at+cmgd=1,0") > listings[1]  # nothing deleted after the garbled one
    assert len(sms.calls()) == 1


def sockets_of(host_pid: int) -> set[str]:
    fds = Path(f"/proc/{host_pid}/fd")
    found = set()
    for fd in fds.iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:"):
            found.add(target)
    return found


def test_the_worker_ignores_hangup_and_user_signals_and_ends_on_sigterm(sandbox, sms):
    sms.modem(0)
    p = sms.start(config({}, MODEMS))
    worker = sms.worker_pid()
    for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
        sandbox.kill(worker, sig)
    assert sms.at(0, b"at+cgmi\r") == SIERRA_CGMI  # still serving
    mark = sandbox.log_mark()
    sandbox.kill(worker, signal.SIGTERM)
    sandbox.wait_log("Child process died (0), restarting soon...", start=mark)  # exit status 1
    new = sms.worker_pid(mark)
    assert new != worker
    assert sms.at(0, b"at+cgmi\r") == SIERRA_CGMI
    assert p.alive()


def test_a_restarted_worker_holds_none_of_the_daemons_sockets(sandbox, sms):
    p = sms.start(config({}, MODEMS))
    admin = sms.admin()  # one more socket the daemon has open when the new worker forks
    admin.sendall(b"fakesms")
    sms.read_reply(admin, 23)
    mark = sandbox.log_mark()
    sandbox.kill(sms.worker_pid(), signal.SIGKILL)
    worker = sandbox.host_pid(sms.worker_pid(mark))
    wait_for(lambda: sandbox.host_path("/var/run/gpio_send1.sock").exists(), what="the new worker's sockets")
    daemon_sockets = sockets_of(sandbox.host_pid(sandbox.wait_log("Starting main loop").pid))
    assert daemon_sockets
    assert not daemon_sockets & sockets_of(worker)
