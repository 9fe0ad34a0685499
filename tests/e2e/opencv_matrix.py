#!/usr/bin/env python3
"""The matrix of ZOTAGPU --json, applied by OpenCV, reproduces the registration.

Pairs of known similarity are made with makescene and warpgen (the target is the scene
magnified by `scale` and turned counter-clockwise by `angle` about its centre, cropped to the
covered rectangle: of the scene's size when that covers the whole frame, and the pair is then
registered on the cubes' own grid; smaller otherwise, and the pair is registered in NH x NH
frames). The reference is the scene. For each pair, for the grid's and for the --subpixel
answer, the target's middle band warped by cv2.warpAffine(target, matrix, (reference columns,
reference rows)) must correlate with the reference's band and with the band the program
registered, and the matrix must be the similarity the pair was made with.

Usage: opencv_matrix.py ZOTAGPU warpgen makescene
Exit status 77 (skipped) when cv2 or numpy cannot be imported.
"""
import json
import math
import os
import sys
import tempfile

SKIPPED = 77
try:
    import cv2
    import numpy as np

    from cube_files import read_mat, run
except ImportError as error:
    print(f"skipped: {error}")
    sys.exit(SKIPPED)

# (name, scene rows, scene columns, scale, angle, whether warpgen keeps the scene's size).
# Non-square cubes make a swap of rows and columns show; no angle is a multiple of 90 degrees.
PAIRS = [
    ("own grid, magnified", 230, 256, 1.1, 20, True),
    ("own grid, shrunk", 220, 256, 0.9, 30, True),  # the target's corners empty
    ("frames, shrunk", 220, 256, 0.6, 30, False),
    ("frames, turned past 180 degrees", 200, 240, 0.75, 250, False),
]
BANDS = 16
# The grid's tolerances are those of the accuracy tests: one log-polar row of scale, one cell of
# angle (360 / h), h = NH / 2. The refined answer must lie within a quarter of a cell, the
# accuracy tests' line between right and wrong refined answers.
REFINED_CELLS = 0.25
REFINED_CORRELATION = 0.95  # of the warped target with the reference over the covered pixels
GRID_CORRELATION = 0.85     # the grid's whole-pixel shift and cell-wide angle cost some of it
# The program's registration and OpenCV's differ by their interpolations alone.
REGISTERED_CORRELATION = 0.99
SIMILARITY_TOLERANCE = 1e-9  # a = d and b = -c, up to the printed digits
# Pixels this close to the edge of the covered area interpolate from outside it.
EDGE_PIXELS = 3
MIN_PIXELS = 1000  # about a 32 x 32 patch: fewer covered pixels tell nothing


def correlation(a, b, mask):
    """Pearson correlation over the mask; -1 when it holds too few pixels to tell (a matrix that
    throws the target off the reference)."""
    if mask.sum() < MIN_PIXELS:
        return -1.0
    return float(np.corrcoef(a[mask], b[mask])[0, 1])


def filled(band):
    """The pixels of a band that hold the scene, less a margin at their edge: the scene has no
    zeros, warpgen and the program leave 0 where they do not reach."""
    kernel = np.ones((2 * EDGE_PIXELS + 1, 2 * EDGE_PIXELS + 1), np.uint8)
    return cv2.erode((band != 0).astype(np.uint8), kernel, borderValue=0).astype(bool)


def registered_on_reference_grid(registered, reference_shape):
    """The program's registered band on the reference's grid: an NH x NH frame holds the
    reference in its middle, odd padding at the bottom and right."""
    rows, columns = reference_shape
    row0 = (registered.shape[0] - rows) // 2
    column0 = (registered.shape[1] - columns) // 2
    return registered[row0:row0 + rows, column0:column0 + columns]


def ring_distance(a, b):
    d = abs(a - b) % 360.0
    return min(d, 360.0 - d)


def check(name, answer, reference, target, registered, scale, angle, refined):
    """Failures of one answer, as lines; the measured figures printed."""
    failures = []
    m = np.array(answer["matrix"], dtype=np.float64)
    band = reference.shape[2] // 2
    ref_band = reference[:, :, band].astype(np.float32)
    tgt_band = target[:, :, band].astype(np.float32)
    rows, columns = ref_band.shape
    warped = cv2.warpAffine(tgt_band, m, (columns, rows), flags=cv2.INTER_CUBIC, borderValue=0)
    covered = cv2.warpAffine((tgt_band != 0).astype(np.float32), m, (columns, rows), flags=cv2.INTER_NEAREST,
                             borderValue=0)
    mask = filled(covered)
    with_reference = correlation(warped, ref_band, mask)
    # The program's resize step loses what a magnification pushes out of the frame before the
    # turn could bring it back: those pixels are 0 in its output.
    program = registered_on_reference_grid(registered[:, :, band], (rows, columns)).astype(np.float32)
    both = mask & filled(program)
    with_registered = correlation(warped, program, both)

    # The matrix maps target to reference: (1 / s) [[cos t, -sin t], [sin t, cos t]].
    estimated_scale = 1.0 / math.hypot(m[0, 0], m[1, 0])
    estimated_angle = math.degrees(math.atan2(m[1, 0], m[0, 0])) % 360.0
    h = answer["nh"] // 2
    scale_cell = math.log((answer["nh"] - 1) / 2.0) / (h - 1)
    angle_cell = 360.0 / h
    scale_error = abs(math.log(estimated_scale / scale))
    angle_error = ring_distance(estimated_angle, angle)
    print(f"{name}{' --subpixel' if refined else ''}: matrix {answer['matrix']}, scale {estimated_scale:.5f} "
          f"(truth {scale}), angle {estimated_angle:.4f} (truth {angle}), correlation with the reference "
          f"{with_reference:.4f} over {int(mask.sum())} pixels, with the registered band {with_registered:.4f} "
          f"over {int(both.sum())}")

    if not (abs(m[0, 0] - m[1, 1]) <= SIMILARITY_TOLERANCE and abs(m[0, 1] + m[1, 0]) <= SIMILARITY_TOLERANCE):
        failures.append("the matrix is not a similarity")
    cells = REFINED_CELLS if refined else 1.0
    # 0.0006 / scale and 0.0005: the rounding of the result lines the accuracy tests read.
    if not scale_error <= cells * scale_cell + 0.0006 / scale:
        failures.append(f"scale {estimated_scale} for {scale}")
    if not angle_error <= cells * angle_cell + 0.0005:
        failures.append(f"angle {estimated_angle} for {angle}")
    if not with_reference >= (REFINED_CORRELATION if refined else GRID_CORRELATION):  # NaN fails
        failures.append(f"correlation {with_reference:.4f} with the reference")
    if not with_registered >= REGISTERED_CORRELATION:
        failures.append(f"correlation {with_registered:.4f} with the registered band")
    return [f"{name}{' --subpixel' if refined else ''}: {failure}" for failure in failures]


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    zotagpu, warpgen, makescene = (os.path.abspath(p) for p in sys.argv[1:])
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for name, scene_rows, scene_columns, scale, angle, equal in PAIRS:
            run([makescene, "scene.mat", str(scene_rows), str(scene_columns), str(BANDS)], folder)
            run([warpgen, "scene.mat", str(scale), str(angle)], folder)
            reference = read_mat(os.path.join(folder, "scene.mat"))
            target = read_mat(os.path.join(folder, "warpgen_out.mat"))
            if (reference.shape == target.shape) != equal:
                failures.append(f"{name}: the cubes are {reference.shape} and {target.shape}")
                continue
            for refined in (False, True):
                options = ["--json", "--subpixel"] if refined else ["--json"]
                answer = json.loads(run([zotagpu, "scene.mat", "warpgen_out.mat"] + options, folder))
                registered = read_mat(os.path.join(folder, "image2reg.mat"))
                failures += check(name, answer, reference, target, registered, scale, angle % 360, refined)
    for failure in failures:
        print("FAILED " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
