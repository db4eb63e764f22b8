"""The SMS/AT worker killed 20 times in a row: the daemon starts a new one every time, holds
no descriptor more at the end than after the first start, and a message that arrives
afterwards is still run and answered."""
import signal

from faults_rig import assert_rss_within, at_rest, kinds, rss_kib
from sandbox import wait_for
from sms_rig import MODEMS, WORKER, config

AUTH = "+41791112233"
KILLS = 20


def test_the_worker_killed_20_times_comes_back_each_time_and_still_answers(sandbox, sms):
    modem = sms.modem(0)
    sms.script("st", "echo status")
    sms.system_up()
    # Loop ticks 8 times faster: the 2 s restart delay takes a quarter of a second.
    sandbox.devsim.set_tick_divisor(8)
    p = sms.start(config({"start": "yes", "interval": "1", "send_answer_back": "yes",
                          "st": "/tmp/bin/st"}, MODEMS))
    daemon = p.pid
    mark = sandbox.log_mark()
    worker = sms.worker_pid()
    assert sms.at(0, b"at+cgmi\r").endswith(b"OK\r\n")     # serving: all its sockets open
    first_worker = at_rest(sandbox.host_pid(worker))
    before, rss_before = kinds(daemon), rss_kib(daemon)
    pids = {worker}
    for _ in range(KILLS):
        died = sandbox.log_mark()
        sandbox.kill(worker, signal.SIGKILL)
        sandbox.wait_log("Child process died (9), restarting soon...", start=died)
        worker = sms.worker_pid(died)
        pids.add(worker)
    assert len(pids) == KILLS + 1
    assert sandbox.count_logs("Restarting child process.", start=mark) == KILLS
    # The last worker has its sockets again and the daemon its receive socket.
    # The receive socket is a new one after every restart; nothing else may have changed.
    wait_for(lambda: kinds(daemon) == before, what=f"the daemon's descriptors as before: {before}")
    assert sms.at(0, b"at+cgmi\r").endswith(b"OK\r\n")
    wait_for(lambda: kinds(sandbox.host_pid(worker)) == first_worker, timeout=10,
             what=f"the last worker's descriptors as the first one's: {first_worker}")
    assert_rss_within(sandbox, daemon, rss_before, 1024)
    assert [l for l in sandbox.logs()[mark:] if l.ident == WORKER and "ailed" in l.text] == []

    modem.store(AUTH, "st")
    sandbox.wait_log("SMS sent successfully", ident=WORKER, start=mark, timeout=15)
    assert modem.sent == [(AUTH, "status\n\r")]
    assert sms.calls()[0][:1] == ["st"]
    assert p.alive()
