"""sentrad talking UBX to a simulated u-blox receiver: acknowledged configuration with its
resends, acknowledgements kept from or passed to the outputs, the receiver commands and
their exact replies, a change of line speed, and AssistNow transfers."""
import syslog
from sandbox import wait_for
from ubx_rig import ACK, NAK, SILENT, frame, nmea, ubloxsim

COLD = bytes.fromhex("b5 62 06 04 04 00 ff ff 02 00")
NUL = b"\0"


def test_cold_restart_is_resent_after_5_s_until_acknowledged(sandbox, rig):
    rig.sim.cfg_policy[(0x06, 0x04)] = SILENT
    rig.start()
    reply = rig.command("gpsrestart cold", lambda b: b.endswith(NUL))
    assert reply == b"GPS receiver reset\0"
    sandbox.wait_log("Resetting GPS receiver, type cold", priority=syslog.LOG_INFO)
    first = rig.sim.wait_frames(0x06, 0x04)[0]
    assert frame(first.cls, first.id, first.payload)[:10] == COLD and first.ok
    rig.sim.cfg_policy[(0x06, 0x04)] = ACK
    mark = sandbox.log_mark()
    second = rig.sim.wait_frames(0x06, 0x04, count=2, timeout=8.0)[1]
    assert second.payload == first.payload and second.ok
    assert second.time - first.time > 4.5          # not early: the receiver had 5 s
    sandbox.wait_log("UBX message resend (id 4)", priority=syslog.LOG_DEBUG)
    # The receiver's ACK-ACK for the resend removes the entry.
    sandbox.wait_log("UBX CFG msg acked (id = 4)", priority=syslog.LOG_DEBUG, start=mark)


def test_acks_for_pending_ids_are_consumed_and_others_forwarded(sandbox, rig):
    rig.start(tcp_server=True)
    client = rig.output_client()
    # An acknowledgement of nothing the daemon sent goes out like any other frame.
    stray = frame(0x05, 0x01, bytes([0x06, 0x33]))
    rig.sim.send(stray + nmea("GPTXT,01,01,02,first"))
    got = rig.read_until(client, lambda b: b"first" in b)
    assert stray in got
    # The answer to the daemon's own CFG-CFG is its business alone.
    assert rig.command("gps_save", lambda b: b.endswith(NUL)) == b"GPS configuration saved.\0"
    sandbox.wait_log("UBX CFG msg acked (id = 9)", priority=syslog.LOG_DEBUG)
    rig.sim.send(nmea("GPTXT,01,01,02,second"))
    got = rig.read_until(client, lambda b: b"second" in b)
    assert frame(0x05, 0x01, bytes([0x06, 0x09])) not in got
    assert got.endswith(nmea("GPTXT,01,01,02,second"))


def test_gps_save_sends_cfg_cfg(rig):
    rig.start()
    assert rig.command("gps_save", lambda b: b.endswith(NUL)) == b"GPS configuration saved.\0"
    saved = rig.sim.wait_frames(0x06, 0x09)[0]
    assert saved.payload == bytes.fromhex("00000000 ffff0000 00000000 07")


def test_nmearate_sets_rates_and_nmeaquery_reads_them_back(rig):
    rig.start()
    assert rig.command("nmearate gpgga 5", lambda b: b.endswith(b"\n")) == b"GPS rate for 'gpgga' set to 5\n"
    assert rig.sim.wait_frames(0x06, 0x01)[0].payload == bytes.fromhex("f0 00 00 05 00 00 00 00")
    reply = rig.command("nmearate gpgs", lambda b: b.count(b"\n") == 3)
    assert reply == (b"GPS rate for 'gpgsa' set to 1\nGPS rate for 'gpgsv' set to 1\n"
                     b"GPS rate for 'gpgst' set to 1\n")
    sets = rig.sim.wait_frames(0x06, 0x01, count=4)[1:]
    assert [f.payload[1] for f in sets] == [2, 3, 7]
    reply = rig.command("nmeaquery gpgga", lambda b: b.endswith(b"\n"))
    assert reply == b"Message interval of 'gpgga': 5s\n"
    assert rig.sim.wait_frames(0x06, 0x01, count=5)[4].payload == bytes.fromhex("f0 00")


def test_gpsbaud_refuses_4711_and_sends_nothing(rig):
    rig.start()
    assert rig.command("gpsbaud 4711", lambda b: b.endswith(b"\n")) == b"Invalid baud rate 4711\n"
    rig.command("gps_save", lambda b: b.endswith(NUL))     # a later command's frame has arrived
    rig.sim.wait_frames(0x06, 0x09)
    assert rig.sim.frames(0x06, 0x00) == []


def test_gpsbaud_38400_the_daemon_follows_the_receiver(rig):
    rig.start(tcp_server=True)
    client = rig.output_client()
    reply = rig.command("gpsbaud 38400", lambda b: b.endswith(b"permanent."))
    assert reply == b"GPS rate changed to 38400.\nCall gps_save and adjust config file to make it permanent."
    prt = rig.sim.wait_frames(0x06, 0x00)[0]
    assert prt.payload == bytes.fromhex("01 00 0000 d0080000 00960000 0700 0700 0000 0000")
    wait_for(lambda: rig.sim.baud == 38400, what="the receiver to switch")
    # The daemon switches its side a second later; until then the receiver is garbage to it.
    wait_for(rig.sim.matched, timeout=3.0, what="the daemon's line at 38400")
    rig.sim.stream(ubloxsim.capture("receivers/nl2008u.log"), chunk=100, period=0.05)
    got = rig.read_until(client, lambda b: b.count(b"$GPRMC") >= 3 or b.count(b"$GNRMC") >= 3, timeout=8.0)
    assert b"RMC" in got
    rig.sim.stop_stream()
    # Configuration still goes through at the new speed.
    assert rig.command("gps_save", lambda b: b.endswith(NUL)) == b"GPS configuration saved.\0"
    assert rig.sim.wait_frames(0x06, 0x09)[0].ok


def test_gpsversion_before_and_after_a_mon_ver_answer(rig):
    rig.sim.answer_mon_ver = False
    rig.start()
    reply = rig.command("gpsversion", lambda b: b.endswith(b"(not available)\n"))
    assert reply == b"GPS Software versions:\n(not available)\n"
    assert rig.sim.wait_frames(0x0A, 0x04)[0].payload == b""
    rig.sim.answer_mon_ver = True
    reply = rig.command("gpsversion", lambda b: b.count(b"\n") == 4)
    assert reply == (b"GPS Software versions:\n"
                     b"Software version: ROM CORE 3.01 (107888)\n"
                     b"Hardware version: 00080000\n"
                     b"ROM version:      FWVER=SPG 3.01\n")


def alp_file(sandbox, size=1300) -> bytes:
    data = bytes((i * 7 + i // 256) & 0xFF for i in range(size))
    sandbox.write_file("/tmp/alp.bin", data)
    return data


def set_assist_file(rig, path):
    rig.command(f"assist_file {path}", lambda b: True)
    wanted = f"INFO: AssistNow file: {path}\n".encode()
    wait_for(lambda: rig.command("assist_file", lambda b: b.endswith(b"\n")) == wanted,
             what="the path to be taken")


def test_assistnow_file_goes_out_in_chunks_paced_by_the_receiver(sandbox, rig):
    data = alp_file(sandbox)
    rig.start()
    set_assist_file(rig, "/tmp/alp.bin")
    reply = rig.command("assist_load", lambda b: b.endswith(b"finished\n"))
    assert reply == (b"INFO: Starting AssistNow transfer: /tmp/alp.bin (1300 bytes)\n"
                     b"INFO: AssistNow: transfer successfully finished\n")
    chunks = rig.sim.frames(0x0B, 0x50)
    assert [len(c.payload) for c in chunks] == [640, 640, 20, 1]
    assert b"".join(c.payload for c in chunks[:3]) == data
    # The simulator notes its answer to the last chunk once it has sent it: the daemon may
    # have finished first.
    wait_for(lambda: len(rig.sim.answers) >= 4, what="the receiver's four answers")
    answers = [t for t, _ in rig.sim.answers]
    assert len(answers) == 4
    for chunk, answer_before in zip(chunks[1:], answers):
        assert chunk.time >= answer_before              # each chunk waited for its answer


def test_assistnow_negative_answer_stops_the_transfer(sandbox, rig):
    alp_file(sandbox)
    rig.sim.alp_policy = [ACK, NAK, ACK, ACK]
    rig.start()
    set_assist_file(rig, "/tmp/alp.bin")
    reply = rig.command("assist_load", lambda b: b.endswith(b"failed\n"))
    assert reply.endswith(b"ERROR: AssistNow transfer failed\n")
    sandbox.wait_log("ERROR: AssistNow transfer failed", priority=syslog.LOG_ERR)
    rig.command("gps_save", lambda b: b.endswith(NUL))
    rig.sim.wait_frames(0x06, 0x09)
    assert len(rig.sim.frames(0x0B, 0x50)) == 2


def test_assistnow_unreadable_file_is_reported_to_the_requester(sandbox, rig):
    rig.start()
    set_assist_file(rig, "/tmp/missing.bin")
    reply = rig.command("assist_load", lambda b: b.endswith(b"\n"))
    assert reply == b"ERROR: AssistNow file '/tmp/missing.bin' not readable\n"
    sandbox.wait_log("ERROR: AssistNow file '/tmp/missing.bin' not readable", priority=syslog.LOG_ERR)
    assert rig.sim.frames(0x0B, 0x50) == []


def test_assistnow_starts_by_itself_when_configured(sandbox, rig):
    alp_file(sandbox, 700)
    rig.start("assist_now = /tmp/alp.bin\n")
    sandbox.wait_log("INFO: AssistNow: transfer successfully finished", priority=syslog.LOG_INFO)
    assert [len(c.payload) for c in rig.sim.frames(0x0B, 0x50)] == [640, 60, 1]
