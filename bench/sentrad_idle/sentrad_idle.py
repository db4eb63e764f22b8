#!/usr/bin/python3
"""Idle sentrad: resident memory, wake-ups per second, and a re-read leak check.

Runs the daemon of $TESSARO_BUILD (default build/) in the system-test sandbox, without any
hardware, in the foreground. Reports
  - resident memory (VmRSS) once it idles,
  - wake-ups per second over a measuring window (context switches of the daemon; the
    250 ms tick alone gives 4),
  - RSS and open descriptors after the first and after the last of N configuration
    re-reads by SIGUSR1 (N = 100 by default), which must not grow.
Usage: bench/sentrad_idle/sentrad_idle.py [--window SECONDS] [--rereads N]
"""
import argparse
import os
import signal
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "system"))
from sandbox import Sandbox  # noqa: E402

# Each read of this file logs one warning: the marker that the re-read has happened.
CONFIG = """[sms]
send_answer_to = marker
[gps]
filter = T1;$GPRMC=1;$GPGGA=5,100
udp_target = 0,127.0.0.1:5000
file_target = 0,/var/log/gps.log,1000,3
gptxt = 10,GPI
[gpio]
input1 = (0,/bin/true)(0,/bin/false)
button = 2,REBOOT
"""
MARKER = "Not a phone number (m): marker"


def status(host_pid):
    fields = {}
    for line in Path(f"/proc/{host_pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def snapshot(host_pid):
    s = status(host_pid)
    return (int(s["VmRSS"].split()[0]), len(os.listdir(f"/proc/{host_pid}/fd")),
            int(s["voluntary_ctxt_switches"]) + int(s["nonvoluntary_ctxt_switches"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--window", type=float, default=5.0, help="seconds of idle measuring")
    parser.add_argument("--rereads", type=int, default=100)
    args = parser.parse_args()

    with Sandbox() as sb:
        sb.write_file("/etc/tessaro.conf", CONFIG)
        proc = sb.spawn([sb.bin("sentrad"), "-f"])
        sb.wait_log("Starting main loop", timeout=10)
        pid = int(sb.read_file("/var/run/sentrad.pid"))
        host = sb.host_pid(pid)
        time.sleep(1.0)  # let start-up work settle

        rss, fds, switches = snapshot(host)
        t0 = time.monotonic()
        time.sleep(args.window)
        _, _, switches_end = snapshot(host)
        rate = (switches_end - switches) / (time.monotonic() - t0)
        print(f"idle RSS:            {rss} kB")
        print(f"idle wake-ups:       {rate:.2f} per second (tick alone: 4.00)")

        first = None
        for n in range(args.rereads):
            mark = sb.log_mark()
            sb.kill(pid, signal.SIGUSR1)
            sb.wait_log(MARKER, start=mark, timeout=5)
            if first is None:
                first = snapshot(host)
        last = snapshot(host)
        print(f"after re-read 1:     RSS {first[0]} kB, {first[1]} descriptors")
        print(f"after re-read {args.rereads}:   RSS {last[0]} kB, {last[1]} descriptors")
        print(f"growth:              RSS {last[0] - first[0]:+d} kB, descriptors {last[1] - first[1]:+d}")
        sb.kill(pid, signal.SIGTERM)
        proc.wait(5)
        return 0 if last[1] == first[1] else 1


if __name__ == "__main__":
    sys.exit(main())
