"""Text-message commands on the daemon side, driven through "fakesms": who may send, which
command a text selects, the command line it builds, the environment of the command, one
command at a time, and the answers sent back."""
import re
import socket
import syslog
import time

from sms_rig import config, record

AUTH = "+41791112233"


def test_fakesms_usage_texts_and_a_queued_message(sandbox, sms):
    sms.start(config({"start": "no"}))
    c = sms.admin()
    for line, reply in ((b"fakesms", b"Usage: fakesms nbr text"),
                        (b"fakesms \"0791 hello", b"Usage: fakesms \"nbr\" text"),
                        (b"fakesms '0791 hello", b"Usage: fakesms 'nbr' text"),
                        (b"fakesms 0791", b"Usage: fakesms  nbr  text")):
        c.sendall(line)
        assert sms.read_reply(c, len(reply)) == reply
    mark = sandbox.log_mark()
    c.sendall(b"fakesms \"+41791234567\"   hello there")
    sandbox.wait_log("Received SMS from '+41791234567': <hello there>", priority=syslog.LOG_INFO, start=mark)
    sandbox.wait_log("No catch_all defined, dropping message.", priority=syslog.LOG_WARNING, start=mark)
    assert sandbox.wait_log(re.compile("Command 'hello there' from .* not found."), start=mark).text == \
        "Command 'hello there' from +41791234567 not found."
    c.sendall(b"fakesms")  # nothing was replied in between
    assert sms.read_reply(c, 23) == b"Usage: fakesms nbr text"


def test_only_listed_senders_run_commands(sandbox, sms):
    relay = sms.script("relay", "echo done")
    sms.start(config({"phone_number": f"{AUTH}, 0795556677", "relay": relay}))
    mark = sms.fakesms("+41790000000", "relay 1")
    sandbox.wait_log("Phone number not authorized: +41790000000", priority=syslog.LOG_INFO, start=mark)
    sms.fakesms(AUTH, "relay 2")
    sms.fakesms("0795556677", "relay 3")
    calls = sms.wait_calls(2)
    assert [c[-1] for c in calls] == ["SMS_TEXT=relay 2", "SMS_TEXT=relay 3"]
    assert [c[-2] for c in calls] == [f"PHONE_NUMBER={AUTH}", "PHONE_NUMBER=0795556677"]


def test_an_empty_list_authorises_everybody(sandbox, sms):
    sms.script("x")
    sms.start(config({"x": "/tmp/bin/x"}))
    sms.fakesms("12345", "x")
    assert sms.wait_calls(1)[0] == ["x", "PHONE_NUMBER=12345", "SMS_TEXT=x"]


def test_words_match_with_blanks_as_underscores_and_the_higher_n_first(sandbox, sms):
    for name in ("out_on", "reboot", "rebootx", "first"):
        sms.script(name)
    sms.start(config({"out_on": "/tmp/bin/out_on", "reboot": "5,/tmp/bin/reboot",
                      "rebo": "/tmp/bin/rebootx", "re": "5,/tmp/bin/first"}))
    sms.fakesms(AUTH, "out on")
    sms.wait_calls(1)
    sms.fakesms(AUTH, "reboot now")   # "re" (N 5, defined later) comes before "reboot"
    sms.wait_calls(2)
    sms.fakesms(AUTH, "rebo")
    sms.wait_calls(3)
    sms.fakesms(AUTH, "Out on")       # case matters: no command, no catch-all
    sandbox.wait_log("No catch_all defined, dropping message.")
    assert [c[0] for c in sms.calls()] == ["out_on", "first", "first"]


def test_a_template_builds_the_command_line_from_the_words(sandbox, sms):
    relay = sms.script("relay")
    sms.start(config({"relay%": f"{relay} %1 %2"}))
    sms.fakesms(AUTH, "relay 3 on")
    assert sms.wait_calls(1)[0] == ["relay", "3", "on", f"PHONE_NUMBER={AUTH}", "SMS_TEXT=relay 3 on"]


def test_shell_metacharacters_in_a_message_stay_arguments(sandbox, sms):
    relay = sms.script("relay")
    sms.start(config({"relay%": f"{relay} %1 %2", "say%": f"{relay} %@"}))
    hostile = ["3;touch /tmp/pwned", "3|touch /tmp/pwned", "3&touch /tmp/pwned", "$(touch /tmp/pwned)",
               "`touch /tmp/pwned`", "'3';touch /tmp/pwned;'", "\"3\";touch /tmp/pwned",
               "3>/tmp/pwned"]  # a line feed would end the admin line: see the modem tests
    for word in hostile:
        sms.fakesms(AUTH, f"relay {word.replace(' ', '_')} on")
    sms.fakesms(AUTH, "say $(touch /tmp/pwned) ; touch /tmp/pwned")
    calls = sms.wait_calls(len(hostile) + 1)
    assert [c[1:3] for c in calls[:-1]] == [[w.replace(" ", "_"), "on"] for w in hostile]
    assert calls[-1][1:-2] == ["$(touch /tmp/pwned) ; touch /tmp/pwned"]
    assert not sandbox.exists("/tmp/pwned")


def test_messages_wait_while_a_command_runs_and_then_run_in_order(sandbox, sms):
    gate = sms.gate()
    slow = sms.script("slow", f"read x < {gate}\necho slow done")
    sms.script("next")
    sms.start(config({"slow": slow, "next%": "/tmp/bin/next %1"}))
    sms.fakesms(AUTH, "slow")
    sms.wait_calls(1)
    mark = sandbox.log_mark()
    sms.fakesms(AUTH, "next 1")
    sms.fakesms(AUTH, "next 2")
    # Both are queued behind the running command: neither is even looked at yet.
    c = sms.admin()
    c.sendall(b"fakesms")
    sms.read_reply(c, 23)
    assert sandbox.count_logs(re.compile("Received SMS from .*: <next"), start=mark) == 0
    assert len(sms.calls()) == 1
    sms.open_gate()
    calls = sms.wait_calls(3)
    assert [c[:2] for c in calls] == [["slow", "PHONE_NUMBER=" + AUTH], ["next", "1"], ["next", "2"]]
    assert sandbox.count_logs("Child already running, cannot start '/tmp/bin/next '1''") == 0


def test_an_alphanumeric_sender_is_logged_as_character_codes(sandbox, sms):
    sms.start(config({"sender_as_text": "no"}))
    mark = sms.fakesms("Bank", "hi")
    sandbox.wait_log("Received SMS from '6697110107': <hi>", start=mark)


def test_a_sender_of_codes_is_read_as_text(sandbox, sms):
    sms.start(config({"sender_as_text": "yes"}))
    mark = sms.fakesms("6697110107", "hi")
    sandbox.wait_log("Received SMS from 'Bank': <hi>", start=mark)


def test_the_answer_goes_to_the_sender_and_the_answer_list(sandbox, sms):
    sms.script("st", "echo 'relay 3 is on'")
    sms.start(config({"send_answer_back": "yes", "send_answer_to": "+41790000001, +41790000002",
                      "st": "/tmp/bin/st"}))
    answers = sms.answers()
    mark = sms.fakesms(AUTH, "st")
    got = answers.records(3)
    assert got == [(1, number, "relay 3 is on\n", 0) for number in (AUTH, "+41790000001", "+41790000002")]
    sandbox.wait_log(f"Answer sent to {AUTH}, +41790000001, +41790000002: relay 3 is on\n<", start=mark)


def test_a_command_that_prints_nothing_sends_no_answer(sandbox, sms):
    sms.script("quiet")
    sms.script("loud", "echo loud")
    sms.start(config({"send_answer_back": "yes", "quiet": "/tmp/bin/quiet", "loud": "/tmp/bin/loud"}))
    answers = sms.answers()
    mark = sms.fakesms(AUTH, "quiet")
    sms.fakesms(AUTH, "loud")
    assert answers.records(1) == [(1, AUTH, "loud\n", 0)]
    assert answers.nothing(0.5)
    assert sandbox.count_logs(re.compile("Answer sent to"), start=mark) == 1


def test_the_answer_is_the_first_160_characters_of_a_long_output(sandbox, sms):
    # 300 kB of output: more than a pipe holds, so the command ends only if it is read.
    sms.script("long", "head -c 300000 /dev/zero | tr '\\0' x")
    sms.start(config({"send_answer_back": "yes", "long": "/tmp/bin/long"}))
    answers = sms.answers()
    sms.fakesms(AUTH, "long")
    assert answers.records(1, timeout=10) == [(1, AUTH, "x" * 160, 0)]


def test_sms_status_answers_ignition_and_inputs_to_the_sender_only(sandbox, sms):
    sandbox.devsim.add_gpio(46, level=0)  # ignition on
    sandbox.devsim.add_gpio(60, level=1)  # input 1 off
    sandbox.devsim.add_gpio(61, level=0)  # input 2 on
    sms.start(config({"send_answer_to": "+41790000001", "status": "SMS_STATUS"},
                     "[gpio]\ninput1 = (0,/bin/true)\ngpio_in1 = 60\ninput2 = (0,/bin/true)\ngpio_in2 = 61\n"))
    answers = sms.answers()
    sms.fakesms("004179123456789012345678", "status")
    text = "Ignition: on\nInput 1: off\nInput 2: on\n"
    assert answers.records(1) == [(len(text), "00417912345678901234", text, 0)]  # number cut to 20
    assert answers.nothing(0.5)


def test_a_catch_all_gets_the_whole_text_as_one_argument(sandbox, sms):
    sms.script("any")
    sms.start(config({"catch_all": "/tmp/bin/any %@", "relay": "/tmp/bin/none"}))
    sms.fakesms(AUTH, "what is; this")
    assert sms.wait_calls(1)[0][:2] == ["any", "what is; this"]


def test_the_receive_socket_collects_records_without_stalling_the_daemon(sandbox, sms):
    sms.start(config({}))
    path = str(sandbox.host_path("/var/run/gpio_recv.sock"))
    whole = record(AUTH.encode(), b"in two pieces")
    slow = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    slow.connect(path)
    slow.sendall(whole[:100])
    # Meanwhile the daemon serves others at once.
    c = sms.admin()
    asked = time.monotonic()
    c.sendall(b"fakesms")
    assert sms.read_reply(c, 23) == b"Usage: fakesms nbr text"
    assert time.monotonic() - asked < 0.5
    mark = sandbox.log_mark()
    slow.sendall(whole[100:])
    sandbox.wait_log(f"Received SMS from '{AUTH}': <in two pieces>", start=mark)
    slow.settimeout(2)
    assert slow.recv(1) == b""  # closed once the record was complete
    slow.close()
    # A record that never completes is dropped after about a second.
    short = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    short.connect(path)
    short.sendall(whole[:100])
    sent = time.monotonic()
    sandbox.wait_log("Incomplete SMS record (100 bytes) dropped", priority=syslog.LOG_WARNING, start=mark)
    assert 0.7 < time.monotonic() - sent < 3
    short.settimeout(2)
    assert short.recv(1) == b""
    short.close()
    assert sandbox.count_logs(re.compile("Received SMS"), start=mark) == 1


def test_a_command_whose_background_job_keeps_its_output_open_is_answered_at_its_end(sandbox, sms):
    sms.script("bg", "sleep 30 &\necho started")
    sms.start(config({"send_answer_back": "yes", "bg": "/tmp/bin/bg"}))
    answers = sms.answers()
    sms.fakesms(AUTH, "bg")
    assert answers.records(1, timeout=3) == [(1, AUTH, "started\n", 0)]
    c = sms.admin()  # the daemon is not stuck reading the job's output
    c.sendall(b"fakesms")
    assert sms.read_reply(c, 23) == b"Usage: fakesms nbr text"


def test_the_queue_of_waiting_messages_is_bounded(sandbox, sms):
    gate = sms.gate()
    sms.script("slow", f"read x < {gate}")
    sms.start(config({"slow": "/tmp/bin/slow"}))
    sms.fakesms(AUTH, "slow")
    sms.wait_calls(1)
    mark = sandbox.log_mark()
    for n in range(70):
        sms.fakesms(f"+4179000{n:04d}", "slow")
    # 64 wait; the last six are dropped, each with a line naming its sender.
    dropped = sandbox.wait_logs(re.compile(r"SMS queue full, dropping message from \+4179000\d{4}"), 6,
                                priority=syslog.LOG_WARNING, start=mark)
    assert [l.text[-4:] for l in dropped] == [f"{n:04d}" for n in range(64, 70)]
    sms.open_gate()
