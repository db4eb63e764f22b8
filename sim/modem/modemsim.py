#!/usr/bin/python3
"""The AT command port of a 3G/4G modem on a pseudo-terminal (3GPP TS 27.007 / 27.005).

It speaks the verbose result format: an information response is "\\r\\n<text>\\r\\n", the
final result "\\r\\nOK\\r\\n" or "\\r\\nERROR\\r\\n" (+CME/+CMS ERROR: <n> where the standard
has one). A command line ends with "\\r"; with echo on (ATE1, the default) the line is sent
back as received before the answer. Commands are case-insensitive.

Commands are a table (COMMANDS): a regular expression over the line after "AT" and the
method that answers it. To teach the modem a command, add a row and a method that returns
the answer (or None for no answer at all).

Text messages (TS 27.005, text mode after AT+CMGF=1): stored messages are listed by
AT+CMGL="ALL" (and "REC UNREAD", ...), read one by one with AT+CMGR=<index>, deleted by AT+CMGD=<index>[,<flag>]; AT+CMGS="<da>"
answers the prompt "\\r\\n> ", takes text until Ctrl-Z (26) and answers "+CMGS: <mr>", or
cancels on ESC (27). A carriage return inside the text gives a new prompt.

Faults on request (fault()): a command prefix (or a whole command line) answered with nothing ("silent"), with ERROR
("error"), late ("slow", after `delay` seconds) or with noise and no result code
("garbage"), for the next `count` times or for ever.

Everything received is recorded: `received` (raw bytes), `lines` (command lines as
received, without "\\r") and `sent` (messages sent with AT+CMGS: (number, text)).

Imported by tests: ModemSim(master_fd, make="sierra").start(); store(...), fault(...).
"""

import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ptyline import PtyLine  # noqa: E402

CTRL_Z, ESC = b"\x1a", b"\x1b"
OK, ERROR = "\r\nOK\r\n", "\r\nERROR\r\n"
MAKES = {  # AT+CGMI answer per make
    "sierra": "Sierra Wireless, Incorporated",
    "ublox": "u-blox",
    "huawei": "huawei",
}
STATES = ("REC UNREAD", "REC READ", "STO UNSENT", "STO SENT")


def info(*lines: str) -> str:
    return "".join(f"\r\n{l}" for l in lines) + "\r\n" + OK


class Stored:
    def __init__(self, sender, text, stat="REC UNREAD", scts="26/12/13,05:00:00+04"):
        self.sender, self.text, self.stat, self.scts = sender, text, stat, scts


class ModemSim:
    def __init__(self, master_fd, make="sierra", pin=None, imsi="228011234567890"):
        self.make = make
        self.pin = pin                      # None: the SIM needs no PIN
        self.pin_ok = pin is None
        self.imsi = imsi
        self.echo = True
        self.cmgf = 0                       # PDU mode after power-on
        self.creg = 1                       # registered, home network
        self.operator = "Swisscom"
        self.selrat = 0
        self.syscfgex = '"00",3FFFFFFF,1,2,7FFFFFFFFFFFFFFF'
        self.scact = "1,0"                  # AT!SCACT? state of context 1 (Sierra); None: ERROR
        self.messages = {}                  # index -> Stored
        self.refused = set()                # numbers AT+CMGS answers with an error
        self.received = bytearray()
        self.lines = []
        self.sent = []
        self.faults = {}                    # prefix -> [kind, count or None, delay]
        self._buf = b""
        self._entry = None                  # number while text is being entered
        self._text = b""
        self._mr = 0
        self._lock = threading.Lock()
        self.line = PtyLine(master_fd, self._on_bytes, name=f"modem-{make}")

    # -- set-up from the test ---------------------------------------------------------------
    def start(self):
        self.line.start()
        return self

    def stop(self):
        self.line.stop()

    def store(self, sender: str, text: str, index: int | None = None, stat="REC UNREAD") -> int:
        with self._lock:
            if index is None:
                index = max(self.messages, default=0) + 1
            self.messages[index] = Stored(sender, text, stat)
            return index

    def fault(self, prefix: str, kind: str, count: int | None = None, delay: float = 3.0, exact=False):
        """kind: "silent", "error", "slow" or "garbage", for command lines that begin with
        `prefix` (e.g. 'at+cmgl'), or that are `prefix` with exact=True."""
        assert kind in ("silent", "error", "slow", "garbage")
        with self._lock:
            self.faults[prefix.lower() + ("\n" if exact else "")] = [kind, count, delay]

    def commands(self) -> list[str]:
        with self._lock:
            return [l.decode(errors="replace") for l in self.lines]

    # -- the line ---------------------------------------------------------------------------
    def _send(self, text: str | bytes):
        self.line.write(text.encode() if isinstance(text, str) else text)

    def _on_bytes(self, data: bytes):
        with self._lock:
            self.received += data
        for byte in data:
            b = bytes([byte])
            if self._entry is not None:
                self._entry_byte(b)
            elif b == b"\r":
                line, self._buf = self._buf, b""
                self._command_line(line)
            elif b != b"\n":
                self._buf += b

    def _entry_byte(self, b: bytes):
        if self.echo:
            self._send(b)
        if b == CTRL_Z:
            number, text = self._entry, self._text.decode(errors="replace")
            self._entry, self._text = None, b""
            self._mr = (self._mr + 1) % 256
            with self._lock:
                self.sent.append((number, text))
            self._send(info(f"+CMGS: {self._mr}"))
        elif b == ESC:
            self._entry, self._text = None, b""
            self._send(OK)
        elif b == b"\r":
            self._text += b"\r"
            self._send("\r\n> ")
        else:
            self._text += b

    def _command_line(self, line: bytes):
        with self._lock:
            self.lines.append(line)
        if self.echo:
            self._send(line + b"\r")
        text = line.decode(errors="replace").strip("\x1b ")
        if not text:
            return                          # an empty line (or a lone ESC) is ignored
        fault = self._fault_for(text.lower())
        if fault == "silent":
            return
        if fault == "error":
            self._send(ERROR)
            return
        if fault == "garbage":
            self._send(b"\r\n\x00\xff+CM\x1a\r\nGL: ,,\xfe\r\n")
            return
        answer = self._answer(text)
        if answer is None:
            return
        if fault:
            delay = fault
            job = []

            def late():
                self.line.cancel(job[0])
                self._send(answer)
            job.append(self.line.every(delay, late))
            return
        self._send(answer)

    def _fault_for(self, lower: str):
        with self._lock:
            for prefix, f in self.faults.items():
                if (lower + "\n").startswith(prefix):
                    kind, count, delay = f
                    if count is not None:
                        if count <= 0:
                            continue
                        f[1] = count - 1
                    return delay if kind == "slow" else kind
        return None

    def _answer(self, text: str):
        if text[:2].lower() != "at":
            return ERROR
        rest = text[2:]
        for pattern, method in COMMANDS:
            m = re.fullmatch(pattern, rest, re.IGNORECASE | re.DOTALL)
            if m:
                return method(self, m)
        return ERROR

    # -- the commands -----------------------------------------------------------------------
    def c_plain(self, m):
        return OK

    def c_echo(self, m):
        self.echo = m.group(1) != "0"
        return OK

    def c_cmgf_set(self, m):
        if m.group(1) not in ("0", "1"):
            return "\r\n+CMS ERROR: 303\r\n"
        self.cmgf = int(m.group(1))
        return OK

    def c_cmgf_get(self, m):
        return info(f"+CMGF: {self.cmgf}")

    def c_cmgl(self, m):
        if self.cmgf != 1:
            return "\r\n+CMS ERROR: 302\r\n"
        want = m.group(1).upper()
        if want != "ALL" and want not in STATES:
            return "\r\n+CMS ERROR: 303\r\n"
        out = ""
        with self._lock:
            for index in sorted(self.messages):
                s = self.messages[index]
                if want != "ALL" and s.stat != want:
                    continue
                out += f'\r\n+CMGL: {index},"{s.stat}","{s.sender}",,"{s.scts}"\r\n{s.text}'
                if s.stat == "REC UNREAD":
                    s.stat = "REC READ"
        return out + "\r\n" + OK

    def c_cmgr(self, m):
        if self.cmgf != 1:
            return "\r\n+CMS ERROR: 302\r\n"
        with self._lock:
            s = self.messages.get(int(m.group(1)))
            if s is None:
                return "\r\n+CMS ERROR: 321\r\n"
            out = f'\r\n+CMGR: "{s.stat}","{s.sender}",,"{s.scts}"\r\n{s.text}\r\n' + OK
            if s.stat == "REC UNREAD":
                s.stat = "REC READ"
        return out

    def c_cmgd(self, m):
        index, flag = int(m.group(1)), int(m.group(2) or 0)
        with self._lock:
            if flag == 0:
                if index not in self.messages:
                    return "\r\n+CMS ERROR: 321\r\n"
                del self.messages[index]
            else:  # 1 read, 2 read and sent, 3 read, sent and unsent, 4 all
                keep = {1: ("REC UNREAD", "STO UNSENT", "STO SENT"), 2: ("REC UNREAD", "STO UNSENT"),
                        3: ("REC UNREAD",), 4: ()}.get(flag)
                if keep is None:
                    return "\r\n+CMS ERROR: 303\r\n"
                self.messages = {i: s for i, s in self.messages.items() if s.stat in keep}
        return OK

    def c_cmgs(self, m):
        number = m.group(1)
        if self.cmgf != 1 or number in self.refused:
            return "\r\n+CMS ERROR: 304\r\n" if self.cmgf != 1 else "\r\n+CMS ERROR: 500\r\n"
        self._entry, self._text = number, b""
        return "\r\n> "

    def c_cpms(self, m):
        n = len(self.messages)
        return info(f'+CPMS: "SM",{n},30,"SM",{n},30,"SM",{n},30')

    def c_cpin_get(self, m):
        return info("+CPIN: READY" if self.pin_ok else "+CPIN: SIM PIN")

    def c_cpin_set(self, m):
        if self.pin_ok:
            return "\r\n+CME ERROR: 3\r\n"      # operation not allowed: no PIN asked for
        if m.group(1) != self.pin:
            return "\r\n+CME ERROR: 16\r\n"     # incorrect password
        self.pin_ok = True
        return OK

    def c_cimi(self, m):
        return info(self.imsi) if self.pin_ok else "\r\n+CME ERROR: 11\r\n"

    def c_cgmi(self, m):
        return info(MAKES.get(self.make, self.make))

    def c_creg(self, m):
        return info(f"+CREG: 0,{self.creg}")

    def c_cops_get(self, m):
        return info(f'+COPS: 0,0,"{self.operator}",2')

    def c_cops_set(self, m):
        return OK

    def c_selrat(self, m):
        if self.make != "sierra":
            return ERROR
        if m.group(1) is None:
            return info(f"!SELRAT: {self.selrat:02d}, Automatic")
        self.selrat = int(m.group(1))
        return OK

    def c_scact(self, m):
        if self.make != "sierra" or self.scact is None:
            return ERROR
        return info(f"!SCACT: {self.scact}")

    def c_syscfgex(self, m):
        if self.make != "huawei":
            return ERROR
        if m.group(1) is None:
            return info(f"^SYSCFGEX: {self.syscfgex}")
        self.syscfgex = m.group(1)
        return OK


COMMANDS = [
    (r"", ModemSim.c_plain),
    (r"e([01]?)", ModemSim.c_echo),
    (r"\+cmgf=(\d*)", ModemSim.c_cmgf_set),
    (r"\+cmgf\?", ModemSim.c_cmgf_get),
    (r'\+cmgl(?:="([^"]*)")?', lambda s, m: ModemSim.c_cmgl(s, _default(m, "REC UNREAD"))),
    (r"\+cmgr=(\d+)", ModemSim.c_cmgr),
    (r"\+cmgd=(\d+)(?:,(\d))?", ModemSim.c_cmgd),
    (r'\+cmgs="([^"]*)"(?:,\d+)?', ModemSim.c_cmgs),
    (r"\+cpms\?", ModemSim.c_cpms),
    (r"\+cpin\?", ModemSim.c_cpin_get),
    (r'\+cpin="?([^"]*)"?', ModemSim.c_cpin_set),
    (r"\+cimi", ModemSim.c_cimi),
    (r"\+cgmi", ModemSim.c_cgmi),
    (r"\+creg\?", ModemSim.c_creg),
    (r"\+cops\?", ModemSim.c_cops_get),
    (r"\+cops=.*", ModemSim.c_cops_set),
    (r"!selrat(?:\?|=(\d+))", ModemSim.c_selrat),
    (r"!scact\?", ModemSim.c_scact),
    (r"\^syscfgex(?:\?|=(.*))", ModemSim.c_syscfgex),
]


class _default:
    """A match whose group(1) falls back to a default (AT+CMGL without a status)."""

    def __init__(self, m, value):
        self.m, self.value = m, value

    def group(self, n):
        return self.m.group(n) or self.value
