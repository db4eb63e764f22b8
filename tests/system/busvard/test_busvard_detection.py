"""Adapter detection: with source "auto" busvard probes the serial line for 10 s at a time
and takes the adapter family whose decoder first understands what comes back."""

import os
import syslog
import time

from busvard_rig import UdpPeer, canbus_conf, squarellsim, vimcomsim, wait_until

DETECTING = "canbus: detecting device on %s"
FOUND = "canbus: detection finished, found %s"


def log_texts(sandbox, text):
    return [l for l in sandbox.logs() if l.text.rstrip("\n") == text]


def test_vimcom_adapter_that_only_answers_is_found_by_its_identification_answer(
        sandbox, adapter, admin, start_busvard):
    sim, line = adapter("vimcom")
    start_busvard(canbus_conf("auto,%s,9600" % line, "messages = SPEED:1",
                              "nmea = CAN,%attr,%value"))
    sandbox.wait_log(DETECTING % line, priority=syslog.LOG_INFO, timeout=5)
    began = time.monotonic()
    sandbox.wait_log(FOUND % "vimcom", priority=syslog.LOG_INFO, timeout=12)
    # Nothing comes unasked, so the answer to the identification request, sent after 6 s, wins.
    assert time.monotonic() - began > 4.5
    assert sim.requested(vimcomsim.CODES["vin"])
    admin.wait_commands("gptxt CAN,speed,50.5km/h", 1, timeout=5)
    assert not log_texts(sandbox, FOUND % "squarell")


def test_squarell_adapter_is_found_by_its_unasked_sentences(
        sandbox, adapter, admin, start_busvard):
    sim, line = adapter("squarell", period=0.2)
    udp = UdpPeer(sandbox)
    start_busvard(canbus_conf("auto,%s,9600" % line,
                              "messages = SPEED:1,FUEL-TOTAL:1,VIN:1",
                              "nmea = CAN,%attr,%value",
                              "udp_copier = 0,127.0.0.1:%d" % udp.port))
    sandbox.wait_log(FOUND % "squarell", priority=syslog.LOG_INFO, timeout=5)
    # The recorded adapter's $FMS1: mileage 0, fuel-total 3, engine-hours 1.15, speed 0.
    vin = squarellsim.DEFAULT_IDENTITY[0]
    for text in ("gptxt CAN,speed,0", "gptxt CAN,fuel-total,3", "gptxt CAN,vin," + vin):
        admin.wait_commands(text, 1, timeout=6)
    assert sim.id_requests(), sim.requests[-5:]
    # Whole sentences reach the copier, unknown tags ($FMS8) included: each cut from "$" to
    # its carriage return (the line feed after it belongs to no sentence).
    wait_until(lambda: {d[:5] for d, _ in udp.datagrams} >= {b"$FMS1", b"$FMS2", b"$FMS4", b"$FMS8"},
               timeout=3, what="every sentence kind at the copier")
    sent = {data for _, data in list(sim.sent)}
    assert all(d + b"\n" in sent for d, _ in udp.datagrams), udp.datagrams[:4]


def test_nothing_attached_answers_unknown_after_10_s_and_detection_is_retried(
        sandbox, adapter, admin, start_busvard):
    _, line = adapter(None)
    master = adapter.master
    start_busvard(canbus_conf("auto,%s,9600" % line, "messages = SPEED:1",
                              "nmea = CAN,%attr,%value"))
    sandbox.wait_log(DETECTING % line, priority=syslog.LOG_INFO, timeout=5)
    began = time.monotonic()
    sandbox.wait_log(FOUND % "unknown", priority=syslog.LOG_INFO, timeout=13)
    assert time.monotonic() - began > 8.5
    # Both candidates' identification requests were passed on to the real line.
    os.set_blocking(master, False)
    try:
        heard = os.read(master, 4096)
    except BlockingIOError:
        heard = b""
    assert vimcomsim.request_frame(vimcomsim.CODES["vin"]) in heard, heard
    assert b"FMS2,1\r\n" in heard, heard
    assert not admin.commands()

    # An adapter plugged in now is found by the next attempt, 10 s later.
    adapter.attach("squarell", master, period=0.2)
    wait_until(lambda: len(log_texts(sandbox, DETECTING % line)) >= 2, timeout=13,
               what="a second detection attempt")
    sandbox.wait_log(FOUND % "squarell", priority=syslog.LOG_INFO, timeout=5)
    admin.wait_commands("gptxt CAN,speed,0", 1, timeout=5)
