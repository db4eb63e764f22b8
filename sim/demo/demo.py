#!/usr/bin/python3
"""The gateway's main job on a simulated device, with a live view.

sentrad reads a GPS receiver (a real u-blox capture replayed on a pty at its own pace) and
fans the stream out to outputs of every kind: two TCP servers (one unfiltered, one with a
filter chain), a UDP target, a TCP target feeding quarn, a serial target on a second pty
and a rotating file target. quarn reports positions to a tracking-server simulator; busvard
reads a simulated VIMCOM vehicle adapter and puts its values into the stream as $GPTXT
sentences. Everything runs inside a private sandbox (namespaces, its own /etc, /var, /dev);
Ctrl-C, SIGTERM or --seconds stop it all and remove the sandbox. At the end the drive is
drawn into an SVG picture (picture.py): the receiver's track, the positions the tracking
server received and the vehicle values along the way.

Usage: sim/demo/demo.py [--seconds N] [--plain] [--picture FILE]
       (scripts/demo builds first, then runs this)
"""
import argparse
import os
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import picture  # noqa: E402
from device import CAPTURE, FILTERED_PORT, STREAM_PORT, UDP_PORT, Device  # noqa: E402
from sandbox import build_dir  # noqa: E402
from view import Plain, Screen  # noqa: E402
from watch import Watch, connections, file_size  # noqa: E402

REFRESH = 0.5            # seconds between two drawings
LISTING_EVERY = 2.0      # seconds between two "connections" requests


class Stop(Exception):
    """SIGTERM or SIGHUP: stop like on Ctrl-C."""


def _raise_stop(signum, _frame):
    raise Stop(signal.Signals(signum).name)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=None,
                    help="stop by itself after N seconds (default: run until Ctrl-C)")
    ap.add_argument("--plain", action="store_true",
                    help="labelled lines instead of a refreshed screen (also when not a terminal)")
    ap.add_argument("--picture", default=None, metavar="FILE",
                    help="where the SVG of the drive goes (default: demo/track.svg in the build directory)")
    args = ap.parse_args(argv)
    picture_path = Path(args.picture) if args.picture else build_dir() / "demo" / "track.svg"
    # Ctrl-C even when started from a shell that ignores SIGINT for background jobs.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _raise_stop)

    plain = args.plain or not sys.stdout.isatty()
    device = Device()
    watch = view = None
    status = 0
    try:
        print("demo: starting the simulated device in a sandbox ...", flush=True)
        device.start()
        print(f"demo: sandbox {device.sb.root} ({os.readlink(f'/proc/{device.sb.init_pid}/ns/pid')})",
              flush=True)
        watch = Watch(device.connect(STREAM_PORT), device.connect(FILTERED_PORT),
                      device.udp_listener(UDP_PORT), device.serial_master).start()
        device.start_receiver()
        view = Plain() if plain else Screen()
        run(device, watch, view, args.seconds, picture_path)
    except (KeyboardInterrupt, Stop):
        pass
    except Exception as e:          # a start-up failure: say what, still clean up
        status = 1
        print(f"\ndemo: {type(e).__name__}: {e}", file=sys.stderr)
    finally:
        # A second Ctrl-C must not cut the clean-up short and leave processes behind.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if view:
            view.close()
        if watch:
            watch.stop()
            try:
                draw(picture_path, device, watch)
                print(f"demo: picture of the drive written to {picture_path}", flush=True)
            except Exception as e:
                status = 1
                print(f"demo: picture: {type(e).__name__}: {e}", file=sys.stderr)
        print("demo: stopping ...", flush=True)
        try:
            device.stop()
            print("demo: stopped; sandbox removed", flush=True)
        except Exception as e:
            status = 1
            print(f"demo: clean-up: {e}", file=sys.stderr)
    return status


def draw(path, device, watch):
    """The SVG of what happened so far: what the receiver sent, what reached the tracking
    server, the vehicle values on the way."""
    server = [dict(e, lat=e["lat"] / 1e6, lon=e["lon"] / 1e6) for e in device.track.events()
              if e["kind"] == "position" and "lat" in e and "lon" in e]
    title = (f"tessaro demo: {CAPTURE.name} replayed by a simulated receiver\n"
             f"the receiver's track, the positions the tracking server received from quarn, "
             f"and the vehicle values busvard put into the stream")
    picture.write(path, title, list(device.receiver.fixes), server, watch.picture_data())


def run(device, watch, view, seconds, picture_path):
    start = time.monotonic()
    listing, listed_at = [], -LISTING_EVERY
    while True:
        now = time.monotonic() - start
        if now - listed_at >= LISTING_EVERY:
            listing, listed_at = connections(device.admin_path()), now
        ended = device.ended()
        view.draw({
            "watch": watch,
            "elapsed": now,
            "capture": CAPTURE.name,
            "epochs": device.receiver.sent_epochs,
            "loops": device.receiver.loops,
            "ended": ", ".join(f"{n} ended (status {c})" for n, c in ended.items()),
            "file": file_size(device.file_target),
            "serial": device.serial_path,
            "connections": listing,
            "track": device.track.events(),
            "picture": picture_path,
        })
        if seconds is not None and now >= seconds:
            return
        time.sleep(REFRESH if seconds is None else min(REFRESH, max(0.0, seconds - now)))


if __name__ == "__main__":
    sys.exit(main())
