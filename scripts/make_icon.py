#!/usr/bin/env python3
"""Draws the tool's icon once, as app/icons/veltrox.svg and as PNG files of the
sizes desktops look up in the hicolor theme (app/icons/<n>.png).

The picture: the log box's green on its black, a ring for the local page and
an arrow that carries its request on. The shapes are described once below;
the SVG writes them out and the PNGs are rasterised from the same shapes with
4 x 4 samples a pixel, so no image library is needed.
  scripts/make_icon.py
"""
import math
import os
import struct
import zlib

UNITS = 256  # the drawing's own coordinates
SIZES = [16, 24, 32, 48, 64, 128, 256]
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "icons")

# (kind, colour, geometry), painted in order.
SHAPES = [
    ("rounded", "#0b1f14", (16, 16, 240, 240, 48)),  # background
    ("rounded", "#103d24", (28, 28, 228, 228, 38)),  # inner panel
    ("circle", "#ffffff", (72, 128, 34)),            # the local page: a ring
    ("circle", "#103d24", (72, 128, 18)),
    ("polygon", "#00ff00", [(112, 114), (172, 114), (172, 84), (222, 128), (172, 172), (172, 142), (112, 142)]),
]


def rgb(colour):
    return tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))


def inside(kind, geometry, x, y):
    if kind == "circle":
        cx, cy, r = geometry
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    if kind == "rounded":
        x0, y0, x1, y1, r = geometry
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        nx = min(max(x, x0 + r), x1 - r)
        ny = min(max(y, y0 + r), y1 - r)
        return (x - nx) ** 2 + (y - ny) ** 2 <= r * r
    # even-odd polygon test
    result = False
    points = geometry
    for i in range(len(points)):
        (ax, ay), (bx, by) = points[i], points[i - 1]
        if (ay > y) != (by > y) and x < (bx - ax) * (y - ay) / (by - ay) + ax:
            result = not result
    return result


def svg():
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{UNITS}" height="{UNITS}" viewBox="0 0 {UNITS} {UNITS}">']
    for kind, colour, g in SHAPES:
        if kind == "circle":
            parts.append(f'  <circle cx="{g[0]}" cy="{g[1]}" r="{g[2]}" fill="{colour}"/>')
        elif kind == "rounded":
            parts.append(f'  <rect x="{g[0]}" y="{g[1]}" width="{g[2] - g[0]}" height="{g[3] - g[1]}" '
                         f'rx="{g[4]}" fill="{colour}"/>')
        else:
            pts = " ".join(f"{x},{y}" for x, y in g)
            parts.append(f'  <polygon points="{pts}" fill="{colour}"/>')
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def png(size):
    samples = 4
    rows = []
    scale = UNITS / size
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * scale
                    y = (py + (sy + 0.5) / samples) * scale
                    colour = None
                    for kind, c, g in SHAPES:
                        if inside(kind, g, x, y):
                            colour = c
                    if colour is not None:
                        r, gg, b = rgb(colour)
                        acc[0] += r
                        acc[1] += gg
                        acc[2] += b
                        acc[3] += 1
            n = samples * samples
            covered = acc[3]
            if covered:
                row += bytes([round(acc[0] / covered), round(acc[1] / covered), round(acc[2] / covered),
                              round(255 * covered / n)])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
            + chunk(b"IEND", b""))


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "veltrox.svg"), "w") as f:
        f.write(svg())
    for size in SIZES:
        with open(os.path.join(OUT, f"{size}.png"), "wb") as f:
            f.write(png(size))


if __name__ == "__main__":
    main()
