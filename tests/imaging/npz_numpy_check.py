"""Loads archives written by npz_test with numpy and checks their contents.

Usage: npz_numpy_check.py <sample archive> <normal-map archive>
Exits non-zero (with a message) on the first difference.
"""
import math
import sys
import zipfile

import numpy as np


def check(cond, what):
    if not cond:
        sys.exit("npz check failed: " + what)


def main(sample_path, normals_path):
    with zipfile.ZipFile(sample_path) as zf:
        names = [info.filename for info in zf.infolist()]
        check(names == ["components.npy", "mean.npy", "rotation.npy", "data.npy", "empty.npy"],
              "member order %r" % names)
        for info in zf.infolist():
            check(info.compress_type == zipfile.ZIP_DEFLATED, info.filename + " not deflated")
        check(zf.testzip() is None, "CRC mismatch")

    with np.load(sample_path, allow_pickle=False) as npz:
        check(list(npz.keys()) == ["components", "mean", "rotation", "data", "empty"],
              "keys %r" % list(npz.keys()))
        comp = npz["components"]
        check(comp.dtype == np.dtype("<f8") and comp.shape == (3, 3), "components %r" % comp)
        check(np.array_equal(comp, 0.5 + 0.25 * np.arange(9).reshape(3, 3)), "components values")
        mean = npz["mean"]
        check(mean.shape == (3,) and mean.tolist() == [1e300, -2.5, 1e-300], "mean %r" % mean)
        rot = npz["rotation"]
        check(rot.dtype == np.dtype("<i8") and rot.shape == () and int(rot) == 179,
              "rotation %r" % rot)
        data = npz["data"]
        check(data.shape == (2, 3, 4) and data.flags["C_CONTIGUOUS"], "data shape")
        flat = data.ravel()
        check(math.isnan(flat[5]) and flat[6] == math.inf and flat[7] == -math.inf,
              "non-finite values")
        check(flat[8] == 0 and math.copysign(1, flat[8]) < 0, "negative zero")
        check(flat[9] == -3.0 + 0.25 * 9, "data value [0, 2, 1]")
        check(data[1, 2, 3] == -3.0 + 0.25 * 23, "data value [1, 2, 3]")
        check(npz["empty"].shape == (0, 5), "empty shape")

    with np.load(normals_path, allow_pickle=False) as npz:
        normals = npz["data"]
        check(normals.shape == (3, 2, 3), "normal map shape %r" % (normals.shape,))
        check(normals[2, 1, 2] == 0.5 * 17 and normals[1, 0, 1] == 0.5 * 7, "normal map values")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
