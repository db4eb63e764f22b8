"""The clock and the RTC from the receiver's RMC sentences, with the device simulator
recording every request: nothing reaches the host's clock."""
import re
import syslog
import time

from sandbox import wait_for
from inband_rig import rmc


def clock_requests(sandbox, kind):
    return [line for line in sandbox.devsim.clock_calls() if line.startswith(kind + " ")]


def test_a_large_offset_is_applied_the_fifth_time_and_a_small_one_slewed(sandbox, inband):
    host_before, mono_before = time.time(), time.monotonic()
    sandbox.devsim.add_rtc(int(time.time()) - 1000)
    inband.start()

    # Four RMC sentences 40 s ahead only count.
    ahead = int(time.time()) + 40
    for i in range(4):
        inband.receive(rmc(ahead + i))
    rtc_set = lambda: clock_requests(sandbox, "rtc_set")
    wait_for(lambda: len(rtc_set()) >= 1, what="the RTC to be set")   # the sentences were read
    time.sleep(1.5)   # two more drains: nothing may follow
    assert clock_requests(sandbox, "settimeofday") == []
    assert clock_requests(sandbox, "adjtime") == []
    assert sandbox.count_logs(re.compile("Jumping clock by.*"), priority=syslog.LOG_INFO) == 0

    # The fifth is applied: to the sentence's time, whole seconds.
    fifth = ahead + 4
    inband.receive(rmc(fifth))
    line = sandbox.wait_log(re.compile(r"Jumping clock by (39|40|41)s"), priority=syslog.LOG_INFO)
    assert line.newline
    assert clock_requests(sandbox, "settimeofday") == [f"settimeofday {fifth} 0"]
    assert clock_requests(sandbox, "adjtime") == []
    # The RTC follows every good sentence that is more than 2 s from it.
    assert abs(sandbox.devsim.rtc_time() - fifth) <= 2

    # A year before 2008 never changes anything.
    calls = sandbox.devsim.clock_calls()
    for _ in range(6):
        inband.receive(rmc(int(time.time()) + 3600, year_override=7))
    time.sleep(2.5)
    assert sandbox.devsim.clock_calls() == calls

    # 3 s off: slewed at once, the count of large offsets starts again.
    target = int(time.time()) + 3
    inband.receive(rmc(target))
    wait_for(lambda: clock_requests(sandbox, "adjtime"), what="the slew")
    [slew] = clock_requests(sandbox, "adjtime")
    seconds, micro = (int(v) for v in slew.split()[1:])
    assert 0 < seconds + micro / 1e6 <= 3
    assert len(clock_requests(sandbox, "settimeofday")) == 1

    # The host's clock never moved: it advanced as the monotonic clock did.
    host_after, mono_after = time.time(), time.monotonic()
    assert abs((host_after - host_before) - (mono_after - mono_before)) < 1.0
    assert host_after - host_before < 30


def test_no_fix_no_clock(sandbox, inband):
    sandbox.devsim.add_rtc(int(time.time()) - 1000)
    inband.start()
    mark = sandbox.log_mark()
    for i in range(6):
        inband.receive(rmc(int(time.time()) + 100, valid=False))
    inband.receive(b"$GPTXT,marker*00\r\n")
    time.sleep(2.5)
    assert sandbox.devsim.clock_calls() == []
    assert sandbox.count_logs(re.compile("Jumping clock.*"), start=mark) == 0


def test_a_fix_coming_and_going_restarts_the_receiver_cold_once(sandbox, inband):
    inband.start()
    # Five rounds of ten RMC sentences, four of each with a position: the check fires once.
    now = int(time.time())
    for round_ in range(5):
        inband.receive(b"".join(rmc(now, valid=i < 4, latitude=i < 4) for i in range(10)))
    sandbox.wait_log("gps health check: error detected for 5 times, execute gps cold start",
                     priority=syslog.LOG_INFO)
    time.sleep(1.5)
    assert sandbox.count_logs(re.compile("gps health check: error detected.*")) == 1
    assert sandbox.count_logs(re.compile(".*Unknown command.*")) == 0
