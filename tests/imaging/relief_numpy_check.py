"""Recomputes the relief maps of a depth map with numpy, sample by sample and
angle by angle as the maps are defined, and compares them with the archives
written by relief_test.

Usage: relief_numpy_check.py <folder> <cell size> <radius>
The folder holds depth_map.npz and slope_map.npz, hillshade_map.npz,
sky_view_factor_map.npz, openness_positive_map.npz, openness_negative_map.npz.
Exits non-zero (with a message) on the first difference above 1e-9.
"""
import math
import sys

import numpy as np


def load(folder, name):
    with np.load(folder + "/" + name, allow_pickle=False) as npz:
        data = npz["data"]
    if data.dtype != np.dtype("<f8") or data.ndim != 2:
        sys.exit("relief check failed: %s is %s %r" % (name, data.dtype, data.shape))
    return data


def gradient(h, s):
    H, W = h.shape
    gx = np.zeros_like(h)
    gy = np.zeros_like(h)

    def at(r, c):
        return h[r, c] if 0 <= r < H and 0 <= c < W else math.nan

    def axis(before, after, v):
        b, a = not math.isnan(before), not math.isnan(after)
        if a and b:
            return (after - before) / (2 * s)
        if a:
            return (after - v) / s
        if b:
            return (v - before) / s
        return 0.0

    for r in range(H):
        for c in range(W):
            v = h[r, c]
            if math.isnan(v):
                continue
            gx[r, c] = axis(at(r, c - 1), at(r, c + 1), v)
            gy[r, c] = axis(at(r + 1, c), at(r - 1, c), v)  # row r-1 is the larger y
    return gx, gy


def hillshade(gx, gy, azimuth, elevation):
    a, e = math.radians(azimuth), math.radians(elevation)
    light = np.array([math.sin(a) * math.cos(e), math.cos(a) * math.cos(e), math.sin(e)])
    n = np.stack([-gx, -gy, np.ones_like(gx)], axis=-1)
    n /= np.linalg.norm(n, axis=-1, keepdims=True)
    return np.maximum(0.0, n @ light)


def round_away(v):
    return int(math.copysign(math.floor(abs(v) + 0.5), v))


def horizon(h, s, R):
    H, W = h.shape
    svf = np.full(h.shape, math.nan)
    pos = np.full(h.shape, math.nan)
    neg = np.full(h.shape, math.nan)
    for r in range(H):
        for c in range(W):
            if math.isnan(h[r, c]):
                continue
            sines, highs, lows = [], [], []
            for i in range(16):
                theta = 2 * math.pi * i / 16
                angles = []
                for d in range(1, R + 1):
                    dr, dc = round_away(d * math.cos(theta)), round_away(d * math.sin(theta))
                    rr, cc = r - dr, c + dc
                    if (dr, dc) == (0, 0) or not (0 <= rr < H and 0 <= cc < W):
                        continue
                    v = h[rr, cc]
                    if math.isnan(v):
                        continue
                    angles.append(math.atan((v - h[r, c]) / (math.hypot(dr, dc) * s)))
                if angles:
                    highs.append(max(angles))
                    lows.append(min(angles))
                    sines.append(math.sin(max(0.0, max(angles))))
            svf[r, c] = 1 - sum(sines) / 16
            if highs:
                pos[r, c] = np.mean([90 - math.degrees(a) for a in highs])
                neg[r, c] = np.mean([90 + math.degrees(a) for a in lows])
    return svf, pos, neg


def compare(name, got, want):
    if got.shape != want.shape:
        sys.exit("relief check failed: %s shape %r, want %r" % (name, got.shape, want.shape))
    if not np.array_equal(np.isnan(got), np.isnan(want)):
        sys.exit("relief check failed: %s has NaN at other cells" % name)
    ok = ~np.isnan(want)
    diff = np.max(np.abs(got[ok] - want[ok]), initial=0.0)
    if diff > 1e-9:
        sys.exit("relief check failed: %s differs by %g" % (name, diff))


def main(folder, s, R):
    h = load(folder, "depth_map.npz")
    nan = np.isnan(h)
    gx, gy = gradient(h, s)
    slope = np.degrees(np.arctan(np.sqrt(gx * gx + gy * gy)))
    shade = hillshade(gx, gy, 315.0, 35.0)
    slope[nan] = math.nan
    shade[nan] = math.nan
    svf, pos, neg = horizon(h, s, R)
    compare("slope", load(folder, "slope_map.npz"), slope)
    compare("hillshade", load(folder, "hillshade_map.npz"), shade)
    compare("sky_view_factor", load(folder, "sky_view_factor_map.npz"), svf)
    compare("openness_positive", load(folder, "openness_positive_map.npz"), pos)
    compare("openness_negative", load(folder, "openness_negative_map.npz"), neg)


if __name__ == "__main__":
    main(sys.argv[1], float(sys.argv[2]), int(sys.argv[3]))
