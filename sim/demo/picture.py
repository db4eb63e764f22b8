"""The demo's picture: one SVG of the drive.

- the track as the receiver gave it (every RMC position the replay sent), a blue line;
- the positions the tracking server received from quarn, orange dots on a dashed line;
- the vehicle values busvard put into the stream, as labels at the place where the boat
  was when they came by (a few along the way, not every one).

Every drawn position carries its coordinates (data-lat, data-lon in degrees, six
decimals, as the live view prints them), so that a reader or a test can check the picture
against what was reported. Texts from the stream are shown as text only: control
characters are replaced and XML's special characters escaped.
"""
import math
import os
import re
from pathlib import Path
from xml.sax.saxutils import escape, quoteattr

WIDTH, HEIGHT = 1000, 720
# The map's box inside the picture: room above for the title, below for the legend, at
# the sides for the labels.
LEFT, RIGHT, TOP, BOTTOM = 170, WIDTH - 170, 80, HEIGHT - 100
LABEL_OFFSET = 45          # pixels from the place to its label, across the track
LABELS_MAX = 10
LABEL_SPACING = 150        # pixels between two labelled places
JUMP_METRES = 150          # a longer step between two fixes is the replay starting over
RMC = re.compile(r"^\$..RMC,[^,]*,A,(\d{2})(\d{2}\.\d+),([NS]),(\d{3})(\d{2}\.\d+),([EW]),")


def rmc_position(sentence: str):
    """(lat, lon) in degrees of a valid RMC sentence, or None."""
    m = RMC.match(sentence)
    if not m:
        return None
    lat = int(m.group(1)) + float(m.group(2)) / 60
    lon = int(m.group(4)) + float(m.group(5)) / 60
    return (-lat if m.group(3) == "S" else lat, -lon if m.group(6) == "W" else lon)


def clean(text: str) -> str:
    return "".join(c if c.isprintable() else "?" for c in text)


class Projection:
    """Degrees to picture coordinates: a local flat map (metres east and north of the
    centre), scaled to fit, north up."""

    def __init__(self, points):
        lats = [p[0] for p in points] or [0.0]
        lons = [p[1] for p in points] or [0.0]
        self.lat0 = (min(lats) + max(lats)) / 2
        self.lon0 = (min(lons) + max(lons)) / 2
        self.kx = 111320.0 * math.cos(math.radians(self.lat0))
        self.ky = 110540.0
        east = max((max(lons) - min(lons)) * self.kx, 50.0)
        north = max((max(lats) - min(lats)) * self.ky, 50.0)
        self.scale = min((RIGHT - LEFT) / east, (BOTTOM - TOP) / north)

    def metres(self, a, b):
        return math.hypot((a[0] - b[0]) * self.ky, (a[1] - b[1]) * self.kx)

    def __call__(self, lat, lon):
        x = (LEFT + RIGHT) / 2 + (lon - self.lon0) * self.kx * self.scale
        y = (TOP + BOTTOM) / 2 - (lat - self.lat0) * self.ky * self.scale
        return round(x, 1), round(y, 1)

    def scale_bar(self):
        """A round length in metres that takes roughly a fifth of the width."""
        target = (WIDTH / 5) / self.scale
        step = 10 ** math.floor(math.log10(target))
        for f in (5, 2, 1):
            if f * step <= target:
                return f * step
        return step


def _coords(lat, lon) -> str:
    return f'data-lat="{lat:.6f}" data-lon="{lon:.6f}"'


def _labels(marks, proj):
    """At most LABELS_MAX vehicle marks, spread over the drive, none close to another."""
    step = max(1.0, len(marks) / (4 * LABELS_MAX))
    chosen, places = [], []
    i = 0.0
    while int(i) < len(marks) and len(chosen) < LABELS_MAX:
        mark = marks[int(i)]
        x, y = proj(mark[0], mark[1])
        if all(math.hypot(x - px, y - py) >= LABEL_SPACING for px, py in places):
            chosen.append(mark)
            places.append((x, y))
        i += step
    return chosen


def _across(points, proj):
    """A unit vector in the picture across the drive's main direction (first to last place)."""
    if len(points) >= 2:
        (x0, y0), (x1, y1) = proj(*points[0]), proj(*points[-1])
        d = math.hypot(x1 - x0, y1 - y0)
        if d > 1:
            return (-(y1 - y0) / d, (x1 - x0) / d)
    return (0.0, -1.0)


def _segments(points, proj):
    """The points cut where the replay started over (a jump no boat makes in a step)."""
    out, run = [], []
    for p in points:
        if run and proj.metres(run[-1], p) > JUMP_METRES:
            out.append(run)
            run = []
        run.append(p)
    if run:
        out.append(run)
    return out


def _polylines(cls, points, proj, style):
    return [f'<polyline class="{cls}" points="{" ".join(f"{x},{y}" for x, y in (proj(*p) for p in run))}" '
            f'fill="none" {style}/>' for run in _segments(points, proj)]


def svg(title: str, receiver, server, marks) -> str:
    """title: one or two lines; receiver: [(lat, lon)]; server: [{"lat", "lon", ...}] in
    degrees; marks: [(lat, lon, {attribute: value})] where the values came by."""
    proj = Projection(list(receiver) + [(p["lat"], p["lon"]) for p in server]
                      + [(m[0], m[1]) for m in marks])
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
           f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="sans-serif" font-size="12">',
           f'<rect width="{WIDTH}" height="{HEIGHT}" fill="#f4f8fb"/>']
    for n, line in enumerate(title.splitlines()[:2]):
        weight = ' font-size="16" font-weight="bold"' if n == 0 else ' font-size="13" fill="#444"'
        out.append(f'<text x="20" y="{28 + 20 * n}"{weight}>{escape(clean(line))}</text>')

    # Vehicle values along the way: labels across the track, on alternate sides.
    across = _across(receiver or [(m[0], m[1]) for m in marks], proj)
    out.append('<g class="vehicle">')
    for i, (lat, lon, values) in enumerate(_labels(marks, proj)):
        x, y = proj(lat, lon)
        lines = [f"{clean(k)} {clean(v)}" for k, v in sorted(values.items())] or ["(none)"]
        side = 1 if i % 2 == 0 else -1
        lx, ly = x + side * across[0] * LABEL_OFFSET, y + side * across[1] * LABEL_OFFSET
        w, h = 10 + round(7.3 * max(len(line) for line in lines)), 15 * len(lines) + 8
        bx = lx if lx >= x else lx - w
        bx = min(max(bx, 5), WIDTH - 5 - w)
        by = min(max(ly - h / 2, TOP - 20), HEIGHT - 85 - h)
        out.append(f'<g class="vehicle-values" {_coords(lat, lon)}>'
                   f'<line x1="{x}" y1="{y}" x2="{lx:.1f}" y2="{ly:.1f}" stroke="#888"/>'
                   f'<rect x="{bx:.1f}" y="{by:.1f}" width="{w}" height="{h}" rx="4" '
                   f'fill="white" fill-opacity="0.9" stroke="#999"/>')
        for n, line in enumerate(lines):
            out.append(f'<text x="{bx + 5:.1f}" y="{by + 16 + 15 * n:.1f}" fill="#333">{escape(line)}</text>')
        out.append("</g>")
    out.append("</g>")

    # The receiver's track.
    out += _polylines("receiver-track", receiver, proj,
                      'stroke="#1f6fb2" stroke-width="2.5" stroke-linejoin="round"')
    out.append('<g class="receiver">')
    for lat, lon in receiver:
        x, y = proj(lat, lon)
        out.append(f'<circle cx="{x}" cy="{y}" r="1.2" fill="#1f6fb2" {_coords(lat, lon)}/>')
    out.append("</g>")
    if receiver:
        x, y = proj(*receiver[0])
        out.append(f'<circle cx="{x}" cy="{y}" r="6" fill="none" stroke="#1f6fb2" stroke-width="2"/>'
                   f'<text x="{x + 9}" y="{y - 8}" fill="#1f6fb2">start</text>')

    # What the tracking server received.
    out += _polylines("server-track", [(p["lat"], p["lon"]) for p in server], proj,
                      'stroke="#e07020" stroke-width="1.5" stroke-dasharray="6 4"')
    out.append('<g class="server">')
    for p in server:
        x, y = proj(p["lat"], p["lon"])
        tip = (f'{p["lat"]:.6f}, {p["lon"]:.6f}, {p.get("speed", 0) / 1000:.1f} km/h, '
               f'course {p.get("course", 0)}, air seq {p.get("seq", "?")}')
        out.append(f'<circle cx="{x}" cy="{y}" r="4.5" fill="none" stroke="#e07020" stroke-width="2" '
                   f'{_coords(p["lat"], p["lon"])}><title>{escape(clean(tip))}</title></circle>')
    out.append("</g>")

    # Legend and scale.
    legend = [("#1f6fb2", "solid", f"receiver: {len(receiver)} fixes (RMC)"),
              ("#e07020", "dashed", f"tracking server, from quarn: {len(server)} positions"),
              ("#666", "box", f"vehicle values from busvard ($GPTXT,CAN): {len(marks)}")]
    for i, (colour, kind, text) in enumerate(legend):
        y = HEIGHT - 70 + 18 * i
        if kind == "box":
            out.append(f'<rect x="26" y="{y - 11}" width="18" height="13" rx="3" fill="white" '
                       f'stroke="#999"/>')
        else:
            dash = ' stroke-dasharray="6 4"' if kind == "dashed" else ""
            out.append(f'<line x1="20" y1="{y - 4}" x2="50" y2="{y - 4}" stroke="{colour}" '
                       f'stroke-width="2.5"{dash}/>')
        out.append(f'<text x="58" y="{y}">{escape(text)}</text>')
    metres = proj.scale_bar()
    bar = metres * proj.scale
    x0, y0 = WIDTH - 40 - bar, HEIGHT - 30
    label = f"{metres / 1000:g} km" if metres >= 1000 else f"{metres:g} m"
    out.append(f'<path d="M{x0:.1f},{y0 - 5} v5 h{bar:.1f} v-5" fill="none" stroke="#333"/>'
               f'<text x="{x0 + bar / 2:.1f}" y="{y0 - 8}" text-anchor="middle">{label}</text>'
               f'<text x="{WIDTH - 30}" y="60" text-anchor="middle" font-weight="bold">N ↑</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def write(path, title, receiver, server, marks) -> Path:
    """Writes the picture (whole or not at all) and returns its path."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(svg(title, receiver, server, marks), encoding="utf-8")
    os.replace(tmp, path)
    return path
