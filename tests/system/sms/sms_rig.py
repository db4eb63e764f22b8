"""sentrad in the sandbox as an operator reaches it by text message.

Messages come in through the admin command "fakesms" (as if the worker had read them from the
modem in slot 0) or through the real worker and the modem simulator. The commands they run
are stand-in scripts under /tmp/bin that record their arguments and environment in
/tmp/calls and print what the test asks for. Answers are the 244-byte records the daemon
sends to "/var/run/gpio_send0.sock": a test that wants to read them takes that path over
from the worker (AnswerSink).
"""
import fcntl
import os
import socket
import struct
import sys
import syslog
import termios
import time
from pathlib import Path

from sandbox import recv_until, wait_for

SIM = str(Path(__file__).resolve().parents[3] / "sim" / "modem")
if SIM not in sys.path:
    sys.path.insert(0, SIM)
from modemsim import ModemSim  # noqa: E402

RECORD = struct.Struct("<i35s200sxi")  # length, phone, text, padding, slot: 244 bytes
assert RECORD.size == 244
CALLS = "/tmp/calls"
WORKER = "sentrad (child)"


def record(phone: bytes, text: bytes, length: int | None = None, slot: int = 0) -> bytes:
    return RECORD.pack(len(text) if length is None else length, phone, text, slot)


def unpack(data: bytes):
    length, phone, text, slot = RECORD.unpack(data)
    return length, phone.split(b"\0")[0].decode(errors="replace"), \
        text.split(b"\0")[0].decode(errors="replace"), slot


def config(sms: dict[str, str], extra: str = "") -> str:
    return "[sms]\n" + "".join(f"{k} = {v}\n" for k, v in sms.items()) + extra


# Both modems on "/dev/tsctrl<slot>": modem1 in slot 0 (worker modem 0), modem2 in slot 1.
MODEMS = ("[modem]\nname = modem1\nctrl = /dev/tsctrl\nslot = 0\n"
          "name = modem2\nctrl = /dev/tsctrl\nslot = 1\n")


class AnswerSink:
    """The answer socket of worker modem 0, taken over from the worker: every record the
    daemon sends for slot 0 lands here."""

    def __init__(self, sandbox):
        path = sandbox.host_path("/var/run/gpio_send0.sock")
        # The worker binds its sockets right after it starts, modem 1's last.
        wait_for(sandbox.host_path("/var/run/gpio_send1.sock").exists, what="the worker's sockets")
        path.unlink()
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.bind(str(path))
        self.s.listen(16)
        self.got = []

    def records(self, count: int, timeout=5.0):
        """Waits until `count` records have arrived in all; returns them as
        (length, phone, text, slot)."""
        deadline = time.monotonic() + timeout
        while len(self.got) < count:
            left = deadline - time.monotonic()
            assert left > 0, f"{len(self.got)} of {count} answer records: {self.got}"
            self.s.settimeout(left)
            try:
                c, _ = self.s.accept()
            except socket.timeout:
                continue
            with c:
                data = recv_until(c, lambda b: len(b) >= RECORD.size)
            assert len(data) == RECORD.size
            self.got.append(unpack(data))
        return self.got

    def nothing(self, wait: float) -> bool:
        """True when no further connection arrives within `wait` seconds."""
        self.s.settimeout(wait)
        try:
            c, _ = self.s.accept()
        except socket.timeout:
            return True
        c.close()
        return False

    def close(self):
        self.s.close()


class SmsRig:
    def __init__(self, sandbox):
        self.sb = sandbox
        self.binary = sandbox.program("sentrad")
        self.clients = []
        self.sinks = []
        self.modems = []

    def close(self):
        for c in self.clients + self.sinks:
            c.close()
        for m in self.modems:
            m.stop()

    def modem(self, slot: int = 0, make: str = "sierra", **kw) -> ModemSim:
        """A simulated modem whose AT port is "/dev/tsctrl<slot>" inside."""
        master, path = self.sb.pty()
        link = self.sb.host_path(f"/dev/tsctrl{slot}")
        link.symlink_to(path)
        m = ModemSim(master, make=make, **kw).start()
        self.modems.append(m)
        return m

    def system_up(self):
        self.sb.write_file("/var/run/tessaro.run", "")

    def worker_pid(self, start=0) -> int:
        return self.sb.wait_log("sentrad (child) started", ident=WORKER, start=start).pid

    def at(self, number: int, request: bytes, timeout=10.0) -> bytes:
        """One request on "/var/run/gpio_at<number>.sock": everything until the worker closes."""
        path = self.sb.host_path(f"/var/run/gpio_at{number}.sock")

        def connected():
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                c.connect(str(path))
                return c
            except (FileNotFoundError, ConnectionRefusedError):  # not bound or not listening yet
                c.close()
                return None
        with wait_for(connected, what=path.name) as c:
            c.sendall(request)
            c.settimeout(timeout)
            got = b""
            while chunk := c.recv(4096):
                got += chunk
        return got

    def start(self, config_text: str, devsim=True, env=None):
        self.sb.write_file("/etc/tessaro.conf", config_text)
        mark = self.sb.log_mark()
        p = self.sb.spawn([self.binary, "-f"], devsim=devsim, env=env)
        self.sb.wait_log("Starting main loop", priority=syslog.LOG_INFO, ident="sentrad", start=mark)
        self.sb.wait_log("sentrad (child) started", ident=WORKER, start=mark)
        return p

    # -- the admin socket -------------------------------------------------------------------
    def admin(self) -> socket.socket:
        c = self.sb.admin_client()
        self.clients.append(c)
        return c

    def fakesms(self, number: str, text: str, quote='"'):
        """Injects one message; returns the log mark taken before it."""
        mark = self.sb.log_mark()
        if not hasattr(self, "_admin"):
            self._admin = self.admin()
        self._admin.sendall(f"fakesms {quote}{number}{quote} {text}\n".encode())
        self.wait_read(self._admin)
        return mark

    @staticmethod
    def wait_read(c: socket.socket):
        """Waits until the daemon has read everything written to c: each of its reads is one
        command line, so the next write is a line of its own."""
        def unread():
            return struct.unpack("i", fcntl.ioctl(c.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
        wait_for(lambda: unread() == 0, what="the daemon to read the command")

    def answers(self) -> AnswerSink:
        sink = AnswerSink(self.sb)
        self.sinks.append(sink)
        return sink

    # -- stand-in commands ------------------------------------------------------------------
    def script(self, name: str, body: str = "") -> str:
        """/tmp/bin/<name>: records "<name> args... PHONE_NUMBER=.. SMS_TEXT=.." in
        /tmp/calls, then runs `body`. Returns its path inside."""
        path = f"/tmp/bin/{name}"
        self.sb.write_file(path, "#!/bin/sh\n"
                           f"{{ printf '%s\\0' {name} \"$@\" \"PHONE_NUMBER=$PHONE_NUMBER\" "
                           f"\"SMS_TEXT=$SMS_TEXT\"; printf '\\036'; }} >> {CALLS}\n" + body + "\n",
                           mode=0o755)
        return path

    def calls(self) -> list[list[str]]:
        """Every recorded call: [name, args..., "PHONE_NUMBER=..", "SMS_TEXT=.."]."""
        try:
            data = self.sb.read_file(CALLS)
        except FileNotFoundError:
            return []
        return [[a.decode(errors="replace") for a in c.split(b"\0")[:-1]]
                for c in data.split(b"\036")[:-1]]

    def wait_calls(self, count: int, timeout=5.0) -> list[list[str]]:
        wait_for(lambda: len(self.calls()) >= count, timeout, what=f"{count} command calls")
        return self.calls()

    def gate(self, name: str = "gate") -> str:
        """A FIFO under /tmp that a stand-in can wait on ("read x < gate"); open_gate() lets it go."""
        host = self.sb.host_path(f"/tmp/{name}")
        host.parent.mkdir(parents=True, exist_ok=True)
        os.mkfifo(host)
        return f"/tmp/{name}"

    def open_gate(self, name: str = "gate"):
        """Lets the stand-in waiting on the FIFO go (once it has opened it)."""
        path = self.sb.host_path(f"/tmp/{name}")

        def opened():
            try:
                return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # ENXIO: nobody reads yet
                return None
        fd = wait_for(opened, what=f"a reader of {name}")
        os.write(fd, b"go\n")
        os.close(fd)

    @staticmethod
    def read_reply(c: socket.socket, size: int) -> bytes:
        return recv_until(c, lambda b: len(b) >= size)


# -- stand-ins for the tools of the modem bring-up -------------------------------------------
TOOLS = "/tmp/tools"
PPPD_EXITS = "/tmp/pppd.exits"
CHAT_EXITS = "/tmp/chat.exits"
TOOLS_PATH = {"PATH": "/tmp/tools.d:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
_RECORD = "{ printf '%s\\0' " + "{name}" + " \"$@\"; printf '\\036'; } >> " + TOOLS + "\n"


class DialTools:
    """Stand-ins for what the modem bring-up runs, each recording its arguments in /tmp/tools:

    - "pppd" on the daemon's PATH (start sentrad with env=TOOLS_PATH): exits with the next
      status of /tmp/pppd.exits, or, when none is left, stays up until SIGTERM (recorded as
      "pppd-TERM") and then exits 5 as pppd does when asked to stop;
    - "chat" on that PATH (the dial of WAN mode): exits with the next status of
      /tmp/chat.exits, or 0 when none is left;
    - "sleep" on that PATH: returns at once, so a power cycle takes no time;
    - "/usr/bin/gpio" through the device simulator's exec stand-ins.
    /dev/tsmodem<slot> exists, so the power cycle finds the modem's device at once."""

    def __init__(self, sandbox, slot: int = 0, pppd_exits=(), chat_exits=()):
        self.sb = sandbox
        sandbox.write_file(PPPD_EXITS, "".join(f"{s}\n" for s in pppd_exits))
        sandbox.write_file(CHAT_EXITS, "".join(f"{s}\n" for s in chat_exits))
        sandbox.write_file("/tmp/tools.d/chat", "#!/bin/sh\n" + _RECORD.replace("{name}", "chat") + f"""\
if [ -s {CHAT_EXITS} ]; then
    status=$(head -n 1 {CHAT_EXITS}); sed -i 1d {CHAT_EXITS}; exit "$status"
fi
""", mode=0o755)
        sandbox.write_file("/tmp/tools.d/pppd", "#!/bin/sh\n" + _RECORD.replace("{name}", "pppd") + f"""\
if [ -s {PPPD_EXITS} ]; then
    status=$(head -n 1 {PPPD_EXITS}); sed -i 1d {PPPD_EXITS}; exit "$status"
fi
stop() {{
    {_RECORD.replace("{name}", "pppd-TERM").strip()}
    kill $child; exit 5
}}
trap stop TERM
/bin/sleep 600 & child=$!
wait $child
""", mode=0o755)
        sandbox.write_file("/tmp/tools.d/sleep", "#!/bin/sh\n" + _RECORD.replace("{name}", "sleep"), mode=0o755)
        sandbox.write_file("/var/devsim/exec/usr/bin/gpio", "#!/bin/sh\n" + _RECORD.replace("{name}", "gpio"),
                           mode=0o755)
        sandbox.write_file(f"/dev/tsmodem{slot}", "")

    def calls(self) -> list[str]:
        """Every recorded call as one line: "pppd call tessaro.ppp0 unit 0", "sleep 2", ..."""
        try:
            data = self.sb.read_file(TOOLS)
        except FileNotFoundError:
            return []
        return [" ".join(a.decode(errors="replace") for a in c.split(b"\0")[:-1]) for c in data.split(b"\036")[:-1]]

    def wait(self, predicate, what: str, timeout=8.0) -> list[str]:
        return wait_for(lambda: predicate(self.calls()) and self.calls(), timeout, what=what)

    def wait_count(self, call: str, count: int, timeout=8.0) -> list[str]:
        """Waits until `call` (a whole line) was made `count` times; returns all calls."""
        return self.wait(lambda calls: calls.count(call) >= count, f"{count} x {call!r}", timeout)

    def pppd_pids(self) -> list[int]:
        """PIDs (inside) of the pppd stand-ins that run now (not the subshell a stand-in forks
        for its "sleep", which shows the stand-in's command line until it has exec'd)."""
        found = [p for p in self.sb.processes() if p.argv[1:2] == ["/tmp/tools.d/pppd"]]
        hosts = {p.host_pid for p in found}

        def parent(p) -> int:
            try:
                stat = Path(f"/proc/{p.host_pid}/stat").read_text()
            except OSError:
                return 0
            return int(stat[stat.rindex(")") + 2:].split()[1])
        return [p.pid for p in found if parent(p) not in hosts]
