#!/usr/bin/python3
"""Puts the relief images of one scan side by side in one small PNG (for the README).

Usage: relief_montage.py SCAN_FOLDER SCAN_ID OUT.png [TILE_WIDTH]
Reads SCAN_FOLDER/relief_maps/SCAN_ID_<map>.png (8-bit grey or RGB, as the
runner writes them), shrinks each to TILE_WIDTH pixels wide (default 240) by
block means, and lays them out in two rows with a small gap. Needs numpy only.
"""
import struct
import sys
import zlib

import numpy as np

MAPS = ["hillshade", "multi_hillshade", "slope", "sky_view_factor",
        "openness_positive", "openness_negative", "relief_composite"]


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(path + ": not a PNG")
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (0, 2) or interlace:
                sys.exit(path + ": only 8-bit grey or RGB without interlacing")
            channels = 1 if colour == 0 else 3
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    stride = width * channels
    rows = np.zeros((height, stride), dtype=np.int32)
    prev = np.zeros(stride, dtype=np.int32)
    for r in range(height):
        line = raw[r * (stride + 1):(r + 1) * (stride + 1)]
        kind, cur = line[0], np.frombuffer(line[1:], dtype=np.uint8).astype(np.int32)
        if kind == 2:  # Up
            cur = (cur + prev) & 255
        elif kind in (1, 3, 4):  # Sub, Average, Paeth: byte by byte
            out = cur.copy()
            for i in range(stride):
                a = out[i - channels] if i >= channels else 0
                b = prev[i]
                c = prev[i - channels] if i >= channels else 0
                if kind == 1:
                    pred = a
                elif kind == 3:
                    pred = (a + b) // 2
                else:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                out[i] = (out[i] + pred) & 255
            cur = out
        rows[r] = cur
        prev = cur
    image = rows.reshape(height, width, channels).astype(np.float64)
    return np.repeat(image, 3, axis=2) if channels == 1 else image


def shrink(image, width):
    step = max(1, int(np.ceil(image.shape[1] / width)))
    h, w = image.shape[0] // step * step, image.shape[1] // step * step
    blocks = image[:h, :w].reshape(h // step, step, w // step, step, 3)
    return blocks.mean(axis=(1, 3))


def write_png(path, image):
    h, w, _ = image.shape
    raw = b"".join(b"\x00" + image[r].astype(np.uint8).tobytes() for r in range(h))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def main(folder, scan_id, out, tile_width=240):
    tiles = [shrink(read_png("%s/relief_maps/%s_%s.png" % (folder, scan_id, m)), tile_width)
             for m in MAPS]
    th = max(t.shape[0] for t in tiles)
    tw = max(t.shape[1] for t in tiles)
    gap, per_row = 6, 4
    rows = (len(tiles) + per_row - 1) // per_row
    sheet = np.full((rows * th + (rows + 1) * gap, per_row * tw + (per_row + 1) * gap, 3), 255.0)
    for k, t in enumerate(tiles):
        r, c = divmod(k, per_row)
        y, x = gap + r * (th + gap), gap + c * (tw + gap)
        sheet[y:y + t.shape[0], x:x + t.shape[1]] = t
    write_png(out, np.clip(np.rint(sheet), 0, 255))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], *(int(a) for a in sys.argv[4:5]))
