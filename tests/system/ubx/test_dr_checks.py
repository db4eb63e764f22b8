"""Dead-reckoning health checks end to end: the simulator plays a faulty engine, sentrad
restarts the receiver with the right CFG-RST; and the odometer set-up of a distance filter."""
import struct

from ubx_rig import frame
import ubloxsim

CFG_RST = (0x06, 0x04)


def rst_masks(rig, count=1):
    frames = rig.sim.wait_frames(*CFG_RST, count=count, timeout=5.0)
    return [struct.unpack_from("<H", f.payload, 0)[0] for f in frames]


def test_speed_ticks_drifting_20_percent_request_a_hot_restart(rig):
    rig.start()
    rig.sim.play(ubloxsim.tick_drift(16, ratio=1.2))
    assert rst_masks(rig) == [0x0000]


def test_calibration_drop_requests_a_cold_restart(rig):
    rig.start()
    rig.sim.play(ubloxsim.accuracy_fall(8000, 3000))
    assert rst_masks(rig) == [0xFFFF]


def test_fusion_on_hold_at_start_requests_one_hot_restart(rig):
    rig.start()
    rig.sim.play([frame(0x10, 0x10, ubloxsim.esf_status(2))] * 3)
    assert rst_masks(rig) == [0x0000]


def test_distance_filter_switches_the_odometer_on(rig):
    rig.start("filter = anychain;$GPRMC=0,100\n")
    odo = rig.sim.wait_frames(0x06, 0x1E, timeout=5.0)[0]
    assert odo.payload[4] == 3
    msg = rig.sim.wait_frames(0x06, 0x01, timeout=5.0)
    assert any(f.payload[:4] == bytes([0x01, 0x09, 1, 1]) for f in msg)


def test_a_distance_rule_passes_rmc_only_at_its_distance_steps(rig):
    from ubx_rig import free_port, nmea
    import re
    import time
    rig.port = free_port(rig.sb)
    rig.start(f"tcp_server = 1,127.0.0.1:{rig.port},id:ODO\nfilter = ODO;$GPRMC=0,100\n")
    rig.sim.wait_frames(0x06, 0x1E, timeout=5.0)
    client = rig.output_client()
    time.sleep(0.3)  # the server has taken the client before the drive starts
    pieces = []
    for step, distance in enumerate((0, 50, 150, 200, 260)):
        pieces.append(frame(0x01, 0x09, ubloxsim.nav_odo(distance, distance)))
        pieces.append(nmea(f"GPRMC,00000{step}.00,A,5130.0,N,00000.0,W,1.0,0.0,010120,,,A"))
    pieces.append(nmea("GPGGA,END"))
    # The queue sends sentences out on the daemon's tick while the odometer value is taken
    # at once: pieces half a second apart keep the two in step.
    rig.sim.play(pieces, period=0.5)
    got = b""
    client.settimeout(10.0)
    while b"GPGGA,END" not in got:
        chunk = client.recv(4096)
        assert chunk, "server closed"
        got += chunk
    steps = re.findall(rb"\$GPRMC,00000(\d)", got)
    assert steps == [b"2", b"4"]
