"""The configuration examples that the README and tessaro.conf(5) show are read by sentrad
without a single complaint: an operator who copies one gets what it says."""
import re
import socket
from pathlib import Path

import pytest

from sandbox import recv_until, wait_for

REPO = Path(__file__).resolve().parents[3]

# What sentrad's configuration reader logs about a value or section it cannot use.
COMPLAINTS = re.compile(r"Unknown section|Error parsing section|invalid config|HYST: unknown input|"
                        r"out of range|Not a phone number|Could not open config file|Out of memory|"
                        r"Lookup of '|ioctl on device")


def readme_examples() -> str:
    return "\n".join(re.findall(r"```ini\n(.*?)```", (REPO / "README.md").read_text(), re.S))


def manpage_example() -> str:
    page = (REPO / "man/tessaro.conf.5").read_text()
    block = re.search(r"^\.SH EXAMPLES\n.*?^\.nf\n(.*?)^\.fi$", page, re.S | re.M).group(1)
    return block.replace("\\-", "-")


@pytest.mark.parametrize("source", [readme_examples, manpage_example], ids=["README", "tessaro.conf.5"])
def test_configuration_examples_read_cleanly(sandbox, source):
    text = source()
    assert "[gps]" in text and "[sms]" in text, text
    # The watchdog would look for the PIC on a serial line the sandbox does not have.
    sandbox.write_file("/etc/tessaro.conf", "[watchdog]\nstart = no\n" + text)
    p = sandbox.spawn([sandbox.bin("sentrad"), "-f"])
    ready = sandbox.wait_log("Starting main loop", ident="sentrad")
    lines = sandbox.logs()
    complaints = [str(l) for l in lines[:lines.index(ready)] if COMPLAINTS.search(l.text)]
    assert not complaints, complaints
    # The example was read: its filter chain is there, rule by rule.
    path = sandbox.host_path("/var/spool/gpio_admin.sock")
    wait_for(path.exists, what="the admin socket")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        c.connect(str(path))
        c.sendall(b"rules TRACK")
        rules = recv_until(c, lambda got: b"?=0,0\n" in got).decode()
    assert "Chain: TRACK, Profile: 0" in rules and "$GPRMC=1,0\n" in rules, rules
    p.signal(15)
    assert p.wait() == 1
