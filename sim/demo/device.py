"""The simulated gateway of the demo: sentrad, quarn and busvard in a test sandbox, with a
replayed GPS receiver, a VIMCOM vehicle adapter and a tracking server as their peers.

Start order follows the data: the tracking server and quarn first (sentrad's TCP target
connects to quarn's feed port), then sentrad, then busvard (it writes to sentrad's
administration socket), then the receiver starts talking.
"""
import signal
import socket
import sys
import syslog
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "system"))
sys.path.insert(0, str(REPO / "sim"))
sys.path.insert(0, str(REPO / "sim" / "tracking"))
sys.path.insert(0, str(REPO / "sim" / "vimcom"))

from sandbox import Sandbox  # noqa: E402
from tracksim import TrackServer  # noqa: E402
from vimcomsim import VimcomSim  # noqa: E402

from receiver import ReceiverReplay  # noqa: E402

# A boat's chartplotter on the IJsselmeer: 146 fixes, one a second, about 6 knots.
CAPTURE = REPO / "sim" / "data" / "receivers" / "bundg_zeus_9.log"
RECEIVER_BAUD = 38400      # an epoch of this plotter is about 1.2 kB

STREAM_PORT = 10110        # tcp_server without filter: the live view's stream
FILTERED_PORT = 10111      # tcp_server with the filter chain SLOW
UDP_PORT = 10112           # udp_target: a datagram per sentence
QUARN_PORT = 11310         # tcp_target: quarn's feed
TRACK_PORT = 7100          # the tracking server quarn reports to
FILE_TARGET = "/var/log/gps/gps.log"
ADMIN_SOCK = "/var/spool/gpio_admin.sock"
FILTER = "SLOW;$G?RMC=5;?=0"
FILTER_TEXT = "RMC once in 5 s, rest dropped"

IMEI = "356938035643809"
USERNAME = "demo"
PASSWORD = "tessaro-demo"


def configuration(receiver: str, serial: str, adapter: str) -> str:
    """/etc/tessaro.conf of the simulated device. The board's hardware (watchdog PIC, GPIO
    lines, receiver power) is absent in the sandbox and switched off here."""
    return f"""[watchdog]
start = no
[gpio]
gpio_ign = 0
gpio_but = 0
gpio_mode = 0
gpio_power = 0
gpio_status = 0
[gps]
start = no
device = {receiver}
baudrate = {RECEIVER_BAUD}
filter = {FILTER}
tcp_server = 0,127.0.0.1:{STREAM_PORT}
tcp_server = 0,127.0.0.1:{FILTERED_PORT},id:SLOW
udp_target = 0,127.0.0.1:{UDP_PORT}
tcp_target = 0,127.0.0.1:{QUARN_PORT}
serial_target = 0,{serial},38400
file_target = 0,{FILE_TARGET},65536,3
[quarn]
target = 127.0.0.1:{TRACK_PORT}
listen = tcp,127.0.0.1:{QUARN_PORT}
id = {IMEI}
username = {USERNAME}
password = {PASSWORD}
interval = 2
retry = 1
retransmit = yes
coordinates = WGS84 microdegrees
[canbus]
start = yes
source = vimcom,{adapter},9600
messages = SPEED:2, RPM:2, FUEL:6, MILEAGE:6, GEARSHIFT:6
nmea = CAN,%attr,%value
"""


class Device:
    """Owns the sandbox and everything started in it; stop() leaves nothing behind."""

    def __init__(self, build: Path | None = None):
        self.sb = Sandbox(build)
        self.track = None
        self.adapter = None
        self.receiver = None
        self.procs = {}             # name -> sandbox Process
        self.serial_master = None   # the far end of the serial target
        self.serial_path = None
        self.file_target = None     # host path of the file target
        self._stopped = False

    # ---- start -------------------------------------------------------------------------

    def start(self):
        sb = self.sb.start()
        try:
            self._start_programs(sb)
        except BaseException:
            self.stop()
            raise
        return self

    def _start_programs(self, sb):
        for name in ("sentrad", "quarn", "busvard"):
            if not Path(sb.bin(name)).exists():
                raise FileNotFoundError(f"{sb.bin(name)} missing: build first (scripts/demo does)")
        receiver_master, receiver_path = sb.pty()
        self.serial_master, self.serial_path = sb.pty()
        adapter_master, adapter_path = sb.pty()
        sb.write_file("/etc/tessaro.conf", configuration(receiver_path, self.serial_path, adapter_path))
        sb.write_file("/var/run/tessaro.run", "")       # the system is up: file targets may open
        self.file_target = sb.host_path(FILE_TARGET)

        self.track = TrackServer(port=TRACK_PORT, password=PASSWORD, username=USERNAME,
                                 ident=IMEI, socket_factory=sb.socket).start()
        mark = sb.log_mark()
        self.procs["quarn"] = sb.spawn([sb.bin("quarn")])
        sb.wait_log("QUARN starting eventloop", ident="quarn", start=mark, timeout=10)

        mark = sb.log_mark()
        self.procs["sentrad"] = sb.spawn([sb.bin("sentrad"), "-f"], devsim=True)
        sb.wait_log("Starting main loop", priority=syslog.LOG_INFO, ident="sentrad",
                    start=mark, timeout=10)

        self.adapter = VimcomSim(adapter_master).start()
        self.adapter.ramp("speed", 0.5)
        self.adapter.ramp("rpm", 12.0)
        self.adapter.ramp("mileage", 0.02)
        self.procs["busvard"] = sb.spawn([sb.bin("busvard")])
        self.receiver = ReceiverReplay(receiver_master, CAPTURE, RECEIVER_BAUD)

    def start_receiver(self):
        """The receiver starts talking (after the live view has connected its clients)."""
        self.receiver.start()

    def connect(self, port):
        """A TCP client inside the sandbox, connected to a port on its loopback."""
        return self.sb.connect_tcp(port)

    def udp_listener(self, port):
        s = self.sb.socket(type=socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", port))
        return s

    def admin_path(self) -> str:
        return str(self.sb.host_path(ADMIN_SOCK))

    def ended(self) -> dict[str, int]:
        """Programs that are no longer running, with their exit status."""
        return {n: p.returncode for n, p in self.procs.items() if not p.alive()}

    # ---- stop --------------------------------------------------------------------------

    def stop(self):
        """Stops the programs the way the device does (sentrad on SIGTERM, the class daemons
        on SIGHUP), then the peers, then the sandbox, which kills whatever is left."""
        if self._stopped:
            return
        self._stopped = True
        if self.receiver:
            self.receiver.stop()
        for name, sig in (("busvard", signal.SIGHUP), ("sentrad", signal.SIGTERM),
                          ("quarn", signal.SIGHUP)):
            p = self.procs.get(name)
            if p and p.alive():
                try:
                    p.signal(sig)
                    p.wait(timeout=3)
                except Exception:       # stubborn or already gone: the sandbox kills it
                    pass
        if self.adapter:
            self.adapter.stop()
        if self.track:
            self.track.close()
        self.sb.stop()
