#!/usr/bin/python3
"""Tracking-server simulator for quarn.

As a program: listens for the client, answers it, prints every event as one JSON line on
standard output (and appends it to --log), and takes commands on standard input, one a
line:
    request            ask the client for a position now
    interval N         tell the client to report every N seconds
    ack MA|MN|none     how to answer positions from now on
    drop               close the client connection
    down / up          stop listening and close everything / listen again
    send HEX           write raw bytes (hex) to the client
    quit
Without a terminal on standard input it runs until SIGTERM or SIGINT.

As a module: `from tracksim import TrackServer` (see server.py).
"""

import argparse
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from server import TrackServer  # noqa: E402
import vesko  # noqa: E402,F401  (re-exported for importers)

__all__ = ["TrackServer", "vesko", "main"]


def _command(srv, line):
    words = line.split()
    if not words:
        return True
    cmd, args = words[0], words[1:]
    if cmd == "quit":
        return False
    if cmd == "request":
        srv.request_position()
    elif cmd == "interval" and len(args) == 1:
        srv.set_interval(args[0])
    elif cmd == "ack" and args and args[0] in ("MA", "MN", "none"):
        srv.ack_mode = args[0]
    elif cmd == "drop":
        srv.drop()
    elif cmd == "down":
        srv.down()
    elif cmd == "up":
        srv.up()
    elif cmd == "send" and len(args) == 1:
        try:
            srv.send(bytes.fromhex(args[0]))
        except ValueError:
            print(json.dumps({"kind": "error", "text": "send: not hex"}), flush=True)
    else:
        print(json.dumps({"kind": "error", "text": f"unknown command: {line.strip()}"}),
              flush=True)
    return True


def main(argv=None):
    ap = argparse.ArgumentParser(description="vesko tracking-server simulator")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--password", default="")
    ap.add_argument("--username", default=None, help="also require this login name")
    ap.add_argument("--id", default=None, help="also require this client id")
    ap.add_argument("--ack", choices=("MA", "MN", "none"), default="MA")
    ap.add_argument("--log", default=None, help="append events as JSON lines to this file")
    ap.add_argument("--quiet", action="store_true", help="no events on standard output")
    a = ap.parse_args(argv)

    srv = TrackServer(port=a.port, host=a.host, password=a.password, username=a.username,
                      ident=a.id, ack=a.ack, log_path=a.log)
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    srv.start()

    def echo():
        seen = 0
        while not done.is_set():
            for ev in srv.wait_events(since=seen, timeout=0.5):
                seen = ev["n"] + 1
                if not a.quiet:
                    print(json.dumps(ev), flush=True)

    threading.Thread(target=echo, daemon=True).start()
    if not _stdin_is_devnull():
        def reader():
            for line in sys.stdin:
                if not _command(srv, line):
                    break
            done.set()
        threading.Thread(target=reader, daemon=True).start()
    done.wait()
    srv.close()
    return 0


def _stdin_is_devnull():
    try:
        return os.path.samestat(os.fstat(0), os.stat(os.devnull))
    except OSError:
        return True


if __name__ == "__main__":
    sys.exit(main())
