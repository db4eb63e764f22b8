"""The live view: a refreshed screen on a terminal, labelled lines otherwise.

Screen: the stream as a TCP client sees it and the filtered stream (side by side on a wide
terminal, one above the other on a narrow one), the vehicle values busvard put into the
stream, the other outputs' counts, sentrad's "connections" listing and what the tracking
server received from quarn. Plain ANSI: home the cursor, rewrite each line, clear the rest.

Plain (standard output is not a terminal, or --plain): every sentence of both streams as
"stream   | ..." and "filtered | ...", every position the tracking server accepted as
"track    | ...", the listing as "conns    | ..." whenever it changes.
"""
import shutil
import sys

from device import (FILE_TARGET, FILTER_TEXT, FILTERED_PORT, QUARN_PORT, RECEIVER_BAUD, STREAM_PORT,
                    UDP_PORT)


def tracking_summary(events: list) -> tuple[str, list[dict]]:
    """One line about the session and the positions received."""
    logged_in = any(e["kind"] == "sent" and e.get("what") == "LA0" for e in events)
    inits = any(e["kind"] == "init" for e in events)
    positions = [e for e in events if e["kind"] == "position" and "lat" in e]
    good = sum(1 for e in positions if e.get("crc_ok") and e.get("air_crc_ok"))
    state = "login accepted" if logged_in else "init received" if inits else "waiting for quarn"
    return f"{state} · {len(positions)} positions ({good} with valid CRCs)", positions


def describe(pos: dict) -> str:
    lat, lon = pos["lat"] / 1e6, pos["lon"] / 1e6
    return (f"{abs(lat):.6f} {'N' if lat >= 0 else 'S'}, {abs(lon):.6f} {'E' if lon >= 0 else 'W'}"
            f", {pos.get('speed', 0) / 1000:.1f} km/h, course {pos.get('course', 0)}"
            f", fix class {pos.get('fixclass', '?')}, air seq {pos.get('seq', '?')}"
            f", uuid {pos.get('uuid', '?')[:8]}…")


def rule(title: str, width: int) -> str:
    text = f"── {title} "
    return text + "─" * max(0, width - len(text))


def fit(text: str, width: int) -> str:
    return text if len(text) <= width else text[:max(0, width - 1)] + "…"


class Screen:
    def __init__(self, out=sys.stdout):
        self.out = out
        self.out.write("\033[?25l\033[2J")      # hide the cursor, clear once

    def close(self):
        self.out.write("\033[?25h\n")
        self.out.flush()

    def draw(self, s):
        """s: a dict of what to show (see demo.py)."""
        width, height = shutil.get_terminal_size((100, 40))
        width = max(width, 40)
        watch = s["watch"]
        head = [
            fit(f" tessaro demo · sentrad, quarn and busvard in a sandbox · {s['elapsed']:.0f} s"
                f" · Ctrl-C stops", width),
            fit(f" receiver: {s['capture']} replayed at {RECEIVER_BAUD} baud, epoch {s['epochs']}"
                f" (loop {s['loops'] + 1}) · {s['ended'] or 'all programs running'}", width),
            fit(f" at the end the drive is drawn into {s['picture']}", width),
        ]
        vehicle = "   ".join(f"{k} {v}" for k, v in sorted(watch.vehicle.items())) or "(none yet)"
        size, rotated = s["file"]
        outputs = [
            fit(f" udp_target 127.0.0.1:{UDP_PORT}: {watch.udp.sentences} datagrams   "
                f"serial_target {s['serial']}: {watch.serial.bytes} bytes", width),
            fit(f" file_target {FILE_TARGET}: {size} bytes (+{rotated} rotated)   "
                f"tcp_target 127.0.0.1:{QUARN_PORT}: quarn's feed (see below)", width),
        ]
        summary, positions = tracking_summary(s["track"])
        track = [fit(" " + summary, width)]
        track += [fit("   " + describe(p), width) for p in positions[-2:]] or ["   (no position yet)"]
        conns = [fit(" " + line, width) for line in s["connections"]]

        fixed = (len(head) + 2 + 2 + len(outputs) + 1 + len(conns) + 1 + len(track) + 2)
        room = max(3, height - fixed)
        stream_t = f"stream · tcp_server :{STREAM_PORT}, no filter · {watch.stream.sentences} lines"
        filt_t = (f"filtered · tcp_server :{FILTERED_PORT}, id:SLOW ({FILTER_TEXT}) · "
                  f"{watch.filtered.sentences}")
        if width >= 130:
            left = (width - 3) // 2
            right = width - 3 - left
            a = [rule(stream_t, left)] + [fit(l, left) for l in list(watch.stream.lines)[-room:]]
            b = [rule(filt_t, right)] + [fit(l, right) for l in list(watch.filtered.lines)[-room:]]
            a += [""] * (room + 1 - len(a))
            b += [""] * (room + 1 - len(b))
            body = [f"{x:<{left}} │ {y}" for x, y in zip(a, b)]
        else:
            top = max(2, room * 2 // 3)
            body = [rule(stream_t, width)]
            body += [fit(l, width) for l in list(watch.stream.lines)[-top:]]
            body += [""] * (top + 1 - len(body))
            low = max(1, room - top - 1)
            body += [rule(filt_t, width)]
            body += [fit(l, width) for l in list(watch.filtered.lines)[-low:]]
        lines = head + body
        lines += [rule("vehicle values from busvard ($GPTXT,CAN,…)", width), fit(" " + vehicle, width)]
        lines += [rule("other outputs", width)] + outputs
        lines += [rule('sentrad "connections" (administration socket)', width)] + conns
        lines += [rule("tracking server: what quarn reported", width)] + track
        lines = lines[:height - 1]
        self.out.write("\033[H" + "".join(fit(l, width) + "\033[K\n" for l in lines) + "\033[J")
        self.out.flush()


class Plain:
    def __init__(self, out=sys.stdout):
        self.out = out
        self._positions = 0
        self._listing = None
        self._state = None
        self._ended = ""

    def close(self):
        self.out.flush()

    def draw(self, s):
        w = self.out.write
        for label, line in s["watch"].fresh():
            w(f"{label:<8} | {line}\n")
        summary, positions = tracking_summary(s["track"])
        state = summary.split(" · ")[0]
        if state != self._state:
            self._state = state
            w(f"{'track':<8} | {state}\n")
        for p in positions[self._positions:]:
            w(f"{'track':<8} | position {describe(p)}\n")
        self._positions = len(positions)
        if s["connections"] != self._listing:
            self._listing = s["connections"]
            for line in self._listing:
                w(f"{'conns':<8} | {line}\n")
        if s["ended"] != self._ended:
            self._ended = s["ended"]
            w(f"{'status':<8} | {s['ended']}\n")
        self.out.flush()
