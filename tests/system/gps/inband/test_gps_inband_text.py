"""The daemon's own $GPTXT sentences as a client of a TCP server output sees them: the
"gptxt" command, the periodic IO, WLAN and command items, and the GPTXT file."""
import os
import re
import stat
import time

from sandbox import wait_for
from inband_rig import gptxt, texts

BASE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# wpa_cli as it prints a scan: a header, then BSSID, frequency, signal, flags and SSID
# separated by tabs. SSIDs come from the air: commas, tabs, 40+ characters, NMEA syntax.
SCAN = [
    ("00:1a:2b:3c:4d:5e", "2412", "-45", "[WPA2-PSK-CCMP][ESS]", "Home,Net"),
    ("00:1a:2b:3c:4d:5f", "5180", "200", "[ESS]", "Tab\there"),
    ("00:1a:2b:3c:4d:60", "2437", "-80", "[WPA-PSK-TKIP][ESS]", "A network name with more than forty characters in it"),
    ("00:1a:2b:3c:4d:61", "2462", "-70", "[ESS]", "evil\r$GPRMC,1*00!"),
]


def wpa_cli_script() -> str:
    lines = ["bssid / frequency / signal level / flags / ssid"] + ["\t".join(f) for f in SCAN]
    body = "".join(line.replace("\\", "\\\\").replace("'", "'\\''") + "\\n" for line in lines)
    return f"#!/bin/sh\n[ \"$1\" = scan_results ] || exit 1\nprintf '{body}'\n"


def expected_wlan(bssid, freq, signal, _flags, ssid) -> bytes:
    signal = int(signal) - 256 if int(signal) >= 128 else int(signal)
    text = f"WLAN,{ssid[:39]},{bssid},{freq},{signal}"[:69]
    return re.sub(r"[\x00-\x1f\x7f$*!]", "?", text).encode()


def server(inband, extra=""):
    port = inband.free_port()
    inband.start(f"tcp_server = 0,127.0.0.1:{port}\n{extra}",
                 env={"PATH": "/tmp/bin:" + BASE_PATH})
    return inband.client(port)


def test_gptxt_command_text_is_one_checked_sentence_cut_to_70(sandbox, inband):
    c = server(inband)
    time.sleep(0.3)   # the client is accepted
    inband.admin("gptxt ABCDE")
    got = inband.read_until(c, lambda b: b"ABCDE" in b)
    assert gptxt(b"ABCDE") in got
    assert gptxt(b"ABCDE") == b"$GPTXT,ABCDE*" + b"%02x" % (0x47 ^ 0x50 ^ 0x54 ^ 0x58 ^ 0x54 ^ 0x2C ^ 0x41 ^ 0x42 ^ 0x43 ^ 0x44 ^ 0x45) + b"\r\n"
    long = "".join(chr(ord("a") + i % 26) for i in range(100))
    inband.admin("gptxt " + long)
    got = inband.read_until(c, lambda b: long[:70].encode() in b)
    assert gptxt(long[:70].encode()) in got
    assert long[:71].encode() not in got


def test_periodic_items_put_io_wlan_and_command_output_into_the_stream(sandbox, inband):
    sandbox.write_file("/tmp/bin/wpa_cli", wpa_cli_script(), mode=0o755)
    c = server(inband, "gptxt = 1,GPI\ngptxt = 2,WLAN\ngptxt = 3,printf '%0150d\\n' 0\n")
    wlan = [expected_wlan(*f) for f in SCAN]
    zeros = b"0" * 150
    command = [zeros[:70], b"CONT," + zeros[70:135], b"CONT," + zeros[135:], b""]

    def complete(stream: bytes) -> bool:
        t = texts(stream)
        return all(w in t for w in wlan) and any(t[i:i + 4] == command for i in range(len(t)))

    got = inband.read_until(c, complete, timeout=10)
    t = texts(got)
    assert any(re.fullmatch(rb"IO,[01],[01]", x) for x in t), t
    # Exactly the access points, in the order wpa_cli listed them, the header skipped.
    scan = [x for x in t if x.startswith(b"WLAN,")]
    assert scan[:4] == wlan
    assert wlan[0] == b"WLAN,Home,Net,00:1a:2b:3c:4d:5e,2412,-45"
    assert wlan[1] == b"WLAN,Tab?here,00:1a:2b:3c:4d:5f,5180,-56"
    assert wlan[3] == b"WLAN,evil??GPRMC,1?00?,00:1a:2b:3c:4d:61,2462,-70"
    # Nothing from the air or from a command leaves a stray sentence start in the stream.
    assert got.count(b"$") == got.count(b"\r\n")


def test_the_gptxt_file_holds_the_newest_sentence_of_each_kind(sandbox, inband):
    c = server(inband, "gptxt_file = /var/run/gptxt.txt\ngptxt_writeout = 1\ngptxt_clean = 60\n")
    time.sleep(0.3)
    inband.admin("gptxt IO,first")
    inband.read_until(c, lambda b: b"IO,first" in b)
    inband.admin("gptxt CAN,speed,50")
    time.sleep(1.0)
    inband.admin("gptxt IO,second")
    inband.read_until(c, lambda b: b"IO,second" in b)
    expected = gptxt(b"CAN,speed,50") + gptxt(b"IO,second")
    wait_for(lambda: sandbox.exists("/var/run/gptxt.txt")
             and sandbox.read_file("/var/run/gptxt.txt") == expected, timeout=5, what="the GPTXT file")
    mode = os.stat(sandbox.host_path("/var/run/gptxt.txt")).st_mode
    assert stat.S_IMODE(mode) == 0o444


def test_dip_item_reports_the_dip_switches(sandbox, inband):
    levels = [1, 0, 1, 1, 0, 0]
    for n, level in enumerate(levels):
        sandbox.devsim.add_gpio(1122 + n, level)
    c = server(inband, "gptxt = 1,DIP\n")
    expected = b"DIP," + ",".join(str(v) for v in levels).encode()
    got = inband.read_until(c, lambda s: expected in texts(s))
    assert gptxt(expected) in got
