#!/usr/bin/python3
"""A plain Fourier-Mellin registration of two hyperspectral cubes with OpenCV and NumPy, the
yardstick of bench/compare_opencv.sh.

The textbook method on the first principal component of each cube: Hann-windowed magnitude
spectra, high-pass filtered, resampled onto a log-polar grid and phase-correlated to give the
rotation and the scale; the target turned back at that angle and at the angle + 180 degrees
and phase-correlated with the reference to give the shift and to pick the angle. Like ZOTAGPU it
prints the transform and writes the registered target cube (every band resampled) as a
compressed MAT file in the current folder.

With --single-thread, OpenCV and the BLAS behind NumPy run on one thread: the yardstick's best
case on a busy machine, where threaded BLAS collapses.

Usage: fourier_mellin_opencv.py [--single-thread] REFERENCE.mat TARGET.mat
"""
import math
import os
import sys

SINGLE_THREAD = "--single-thread" in sys.argv[1:]
if SINGLE_THREAD:
    # Read by the BLAS libraries when NumPy loads them, so set before the import.
    for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[variable] = "1"

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import scipy.io  # noqa: E402


def load_cube(path):
    """The first variable of the MAT file as rows x columns x bands float32."""
    variables = {k: v for k, v in scipy.io.loadmat(path).items() if not k.startswith("__")}
    cube = np.asarray(next(iter(variables.values())), dtype=np.float32)
    return cube if cube.ndim == 3 else cube[:, :, np.newaxis]


def first_component(cube):
    """Projection of every pixel's centred spectrum on the leading eigenvector of the band
    covariance; its sign fixed so that the eigenvector's weights sum to a positive value."""
    rows, columns, bands = cube.shape
    pixels = cube.reshape(-1, bands).astype(np.float64)
    pixels -= pixels.mean(axis=0)
    _, vectors = np.linalg.eigh(pixels.T @ pixels)
    v = vectors[:, -1]
    if v.sum() < 0:
        v = -v
    return (pixels @ v).reshape(rows, columns).astype(np.float32)


def padded(image, n):
    out = np.zeros((n, n), np.float32)
    out[: image.shape[0], : image.shape[1]] = image
    return out


def highpass(n):
    """The usual emphasis of the outer frequencies before the log-polar resampling."""
    t = np.cos(np.pi * np.linspace(-0.5, 0.5, n))
    c = np.outer(t, t)
    return ((1.0 - c) * (2.0 - c)).astype(np.float32)


def log_polar_spectrum(image, window, filt):
    spectrum = np.fft.fftshift(np.abs(np.fft.fft2(image * window))).astype(np.float32) * filt
    n = image.shape[0]
    return cv2.warpPolar(spectrum, (n, n), (n / 2.0, n / 2.0), n / 2.0, cv2.WARP_POLAR_LOG | cv2.INTER_LINEAR)


def turned_back(image, scale, angle, n):
    m = cv2.getRotationMatrix2D((n / 2.0, n / 2.0), -angle, 1.0 / scale)
    return cv2.warpAffine(image, m, (n, n), flags=cv2.INTER_CUBIC)


def main():
    paths = [a for a in sys.argv[1:] if a != "--single-thread"]
    if len(paths) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    if SINGLE_THREAD:
        cv2.setNumThreads(1)
    reference = load_cube(paths[0])
    target = load_cube(paths[1])
    n = 1 << math.ceil(math.log2(max(reference.shape[:2] + target.shape[:2])))
    a = padded(first_component(reference), n)
    b = padded(first_component(target), n)

    window = cv2.createHanningWindow((n, n), cv2.CV_32F)
    filt = highpass(n)
    (dx, dy), _ = cv2.phaseCorrelate(log_polar_spectrum(a, window, filt), log_polar_spectrum(b, window, filt))
    # warpPolar: columns are the log radius (n columns up to n/2), rows the angle over 360
    # degrees. The target's spectrum is the reference's turned by the angle and shrunk by the scale.
    angle = -dy * 360.0 / n
    scale = math.exp(-dx * math.log(n / 2.0) / n)

    best = None
    for theta in (angle, angle + 180.0):
        (sx, sy), response = cv2.phaseCorrelate(a, turned_back(b, scale, theta, n), window)
        if best is None or response > best[0]:
            best = (response, theta % 360.0, int(round(sx)), int(round(sy)))
    _, theta, sx, sy = best
    print("Scale: %5.3f" % scale)
    print("Rotation: %7.3f" % theta)
    print("Shift: (%d,%d)" % (sx, sy))

    m = cv2.getRotationMatrix2D((n / 2.0, n / 2.0), -theta, 1.0 / scale)
    m[:, 2] -= (sx, sy)
    rows, columns = reference.shape[:2]
    registered = np.empty((rows, columns, target.shape[2]), np.float64)
    for k in range(target.shape[2]):
        band = padded(target[:, :, k], n)
        registered[:, :, k] = cv2.warpAffine(band, m, (n, n), flags=cv2.INTER_CUBIC)[:rows, :columns]
    scipy.io.savemat("registered.mat", {"Tessaline": registered}, do_compression=True)


if __name__ == "__main__":
    main()
