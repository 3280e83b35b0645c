"""The numpy version of the filter in the README against the tool.

Runs the README's own text of the filter (the Python block after "The same
filter in numpy") on volumes of 8 and 16 bits and 32-bit float, gray and
colour, with and without --zReject and --noBlack, and expects every sample
of the tool's output tiles. The volumes are uncompressed TIFF tiles written with tifffile,
and the tool writes its tiles uncompressed (--compression none), so that
tifffile reads them without a codec package.

    /usr/bin/python3 numpy_filter_test.py TILESMOOTH README.md

Exits 77 (skipped) when this Python has no numpy or tifffile.
"""
import os
import re
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import tifffile
except ImportError as missing:
    print(f"skipped: {missing}; the test wants the distribution's python3 with python3-numpy and python3-tifffile")
    sys.exit(77)


def readme_filter(readme):
    """The README's numpy block, run into a namespace of its own."""
    text = open(readme, encoding="utf-8").read()
    found = re.search(r"The same filter in numpy.*?```python\n(.*?)```", text, re.S)
    if not found:
        raise SystemExit("the README has no numpy version of the filter")
    namespace = {}
    exec(compile(found.group(1), "README.md (numpy version)", "exec"), namespace)
    return namespace


# Tile columns 20, 20, 11 pixels wide and rows 16, 16, 9 high: the last ones
# smaller.
WIDTHS, HEIGHTS = (20, 20, 11), (16, 16, 9)


def make_volume(folder, depth, bits, channels, seed):
    """Samples over the type's whole range, a black patch for --noBlack and
    runs of the brightest value, as tiles and their description."""
    rng = np.random.default_rng(seed)
    height, width = sum(HEIGHTS), sum(WIDTHS)
    shape = (depth, height, width, channels)
    if bits == 32:  # float: negative and fractional samples, and -0 as black
        top = np.float32(1000.0)
        vol = (rng.standard_normal(shape) * 300.0).astype(np.float32)
        vol[0, 0:3, 0:3, :] = np.float32(-0.0)
    else:
        dtype = np.uint8 if bits == 8 else np.uint16
        top = np.iinfo(dtype).max
        vol = rng.integers(0, top, size=shape, endpoint=True, dtype=dtype)
    vol[:, 5:14, 3:17, :] = 0
    vol[1::2, 20:30, 25:40, :] = top
    lines = [f"width: {len(WIDTHS)}", f"height: {len(HEIGHTS)}", f"depth: {depth}"]
    os.makedirs(os.path.join(folder, "tiles"))
    for z in range(depth):
        top_row = 0
        for y, h in enumerate(HEIGHTS):
            left = 0
            for x, w in enumerate(WIDTHS):
                name = os.path.join(folder, "tiles", f"in_z{z}_y{y}_x{x}.tif")
                tile = vol[z, top_row:top_row + h, left:left + w, :]
                tifffile.imwrite(name, tile[..., 0] if channels == 1 else tile,
                                 photometric="minisblack" if channels == 1 else "rgb")
                lines.append(name)
                left += w
            top_row += h
    with open(os.path.join(folder, "in.txt"), "w") as description:
        description.write("\n".join(lines) + "\n")
    return vol


def read_output(folder, depth, channels):
    slices = []
    for z in range(depth):
        rows = []
        for y in range(len(HEIGHTS)):
            row = [tifffile.imread(os.path.join(folder, f"out_z{z}_y{y}_x{x}.tiff")) for x in range(len(WIDTHS))]
            rows.append(np.concatenate([t.reshape(t.shape[0], t.shape[1], channels) for t in row], axis=1))
        slices.append(np.concatenate(rows, axis=0))
    return np.stack(slices)


CASES = [
    # name, bits, channels, xySigma, zSigma, zReject, noBlack
    ("8-bit gray", 8, 1, 1.5, 1.0, 0.0, False),
    ("8-bit colour, --zReject --noBlack", 8, 3, 1.0, 1.2, 1.0, True),
    ("16-bit gray", 16, 1, 1.5, 1.0, 0.0, False),
    ("16-bit gray, --zReject --noBlack", 16, 1, 0.8, 0.7, 1.5, True),
    ("16-bit colour, --zReject", 16, 3, 1.0, 1.0, 2.0, False),
    ("float gray, --noBlack", 32, 1, 1.5, 1.0, 0.0, True),
    ("float colour, --zReject", 32, 3, 1.0, 1.2, 1.0, False),
]


def main():
    tool, readme = os.path.abspath(sys.argv[1]), sys.argv[2]
    numpy_filter = readme_filter(readme)
    failures = 0
    for seed, (name, bits, channels, xy, zs, zr, no_black) in enumerate(CASES):
        with tempfile.TemporaryDirectory(prefix="tilesmooth-numpy-") as folder:
            depth = 7
            vol = make_volume(folder, depth, bits, channels, seed)
            command = [tool, "--in", "in.txt", "--header", "out", "--xySigma", str(xy), "--zSigma", str(zs),
                       "--compression", "none", "--threads", "2", "--channels", str(channels)]
            if zr > 0:
                command += ["--zReject", str(zr)]
            if no_black:
                command += ["--noBlack"]
            run = subprocess.run(command, cwd=folder, capture_output=True, text=True, timeout=120)
            if run.returncode != 0:
                print(f"FAILED {name}: the tool ended with {run.returncode}: {run.stderr}")
                failures += 1
                continue
            tool_result = read_output(folder, depth, channels)
            expected = numpy_filter["smooth_z"](
                np.stack([numpy_filter["smooth_xy"](s, xy) for s in vol]), zs, zr, no_black)
            if expected.dtype != tool_result.dtype or expected.shape != tool_result.shape:
                print(f"FAILED {name}: numpy gives {expected.dtype} {expected.shape}, "
                      f"the tool {tool_result.dtype} {tool_result.shape}")
                failures += 1
                continue
            differ = np.argwhere(expected != tool_result)
            if len(differ):
                z, y, x, c = differ[0]
                print(f"FAILED {name}: {len(differ)} of {expected.size} samples differ, the first at slice {z}, "
                      f"row {y}, column {x}, channel {c}: numpy {expected[z, y, x, c]}, "
                      f"the tool {tool_result[z, y, x, c]}")
                failures += 1
            else:
                print(f"ok {name}: {expected.size} samples")
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
