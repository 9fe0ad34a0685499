#!/usr/bin/env python3
"""The registered cube, --json's target_geotransform and --output-georef's VRT, opened by GDAL,
carry the reference's georeference.

A makescene cube is the scene; each target is made from it by cv2.warpAffine with a known map
from a target pixel to the scene pixel it shows (pixel centres at whole numbers): one of the
scene's size (registered on the cubes' own grid), one smaller (registered in NH x NH frames).
References: the scene as a GeoTIFF and as an ENVI cube, both in UTM zone 30N (EPSG:32630), the
GeoTIFF's grid turned, the ENVI one north up. Targets: a GeoTIFF without metadata and an ENVI
cube with band names and wavelengths of its own. Each reference with each target, --subpixel,
the registered cube written as the other format than the reference's:
- the product opens in GDAL with the reference's size, projection and geotransform, its samples
  where the target covers the reference correlate with the reference's, and its band
  descriptions / ENVI wavelengths are the target's when it has them, else the reference's;
- the VRT opens in GDAL with --json's target_geotransform and the reference's projection, holds
  the target's samples as they are, names the target by its absolute path, and puts the target's
  corners where the known map and the reference's geotransform put them (a fraction of a pixel).

Usage: gdal_georef.py ZOTAGPU makescene
Exit status 77 (skipped) when osgeo.gdal, cv2 or numpy cannot be imported.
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
    from osgeo import gdal, osr

    from cube_files import read_mat, run
except ImportError as error:
    print(f"skipped: {error}")
    sys.exit(SKIPPED)

gdal.UseExceptions()

ROWS, COLUMNS, BANDS = 200, 240, 16
# (name, target rows, target columns, scale, angle, shift): the target shows the scene magnified
# by `scale` and turned counter-clockwise by `angle` degrees about its centre, which shows the
# scene's centre moved by `shift` (columns, rows).
PAIRS = [
    ("own grid", ROWS, COLUMNS, 1.1, 15, (3.0, -2.0)),
    ("frames", 150, 170, 1.25, 25, (7.0, -5.0)),
]
EPSG = 32630
PIXEL = 30.0
NORTH_UP = (500000.0, PIXEL, 0.0, 4500000.0, 0.0, -PIXEL)
TURN = math.radians(10)  # the GeoTIFF reference's grid, turned as ENVI's "rotation=10" turns it
TURNED = (500000.0, PIXEL * math.cos(TURN), PIXEL * math.sin(TURN), 4500000.0, PIXEL * math.sin(TURN),
          -PIXEL * math.cos(TURN))
REFERENCE_WAVELENGTHS = [400 + 10 * b for b in range(BANDS)]
TARGET_WAVELENGTHS = [405.5 + 10 * b for b in range(BANDS)]
TARGET_NAMES = [f"target band {b + 1}" for b in range(BANDS)]
REFERENCE_NAMES = [f"scene band {b + 1}" for b in range(BANDS)]
GEOTRANSFORM_TOLERANCE = 1e-6  # relative: the printed ten digits, and the product's own storage
CORNER_PIXELS = 0.25  # of a reference pixel: where the refined registration must put the corners
MIN_CORRELATION = 0.95  # registered samples against the reference where the target covers it
COVERED_AT_LEAST = 0.25  # of the reference: the smaller target covers a third of it


def projection():
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(EPSG)
    return srs.ExportToWkt()


def same_projection(wkt):
    srs = osr.SpatialReference()
    return bool(wkt) and srs.ImportFromWkt(wkt) == 0 and srs.IsSame(osr.SpatialReference(projection())) == 1


def target_map(rows, columns, scale, angle, shift):
    """The 2 x 3 map from a target pixel to the scene pixel it shows (centres at whole numbers)."""
    c, s = math.cos(math.radians(angle)) / scale, math.sin(math.radians(angle)) / scale
    # Turned counter-clockwise as displayed (row 0 on top): a target offset d shows the scene at
    # R d / scale with R = [[cos, sin], [-sin, cos]] in (column, row).
    linear = np.array([[c, s], [-s, c]])
    target_centre = np.array([(columns - 1) / 2.0, (rows - 1) / 2.0])
    scene_centre = np.array([(COLUMNS - 1) / 2.0, (ROWS - 1) / 2.0]) + np.array(shift)
    return np.hstack([linear, (scene_centre - linear @ target_centre)[:, None]])


def write_tiff(path, cube, geotransform=None, wavelengths=None):
    dataset = gdal.GetDriverByName("GTiff").Create(path, cube.shape[1], cube.shape[0], cube.shape[2],
                                                   gdal.GDT_Float32)
    if geotransform:
        dataset.SetGeoTransform(geotransform)
        dataset.SetProjection(projection())
    if wavelengths:
        dataset.SetMetadataItem("wavelength", "{" + ", ".join(f"{w:g}" for w in wavelengths) + "}", "ENVI")
        dataset.SetMetadataItem("wavelength_units", "Nanometers", "ENVI")
    for b in range(cube.shape[2]):
        dataset.GetRasterBand(b + 1).WriteArray(cube[:, :, b])
    dataset = None


def write_envi(stem, cube, fields):
    cube.transpose(2, 0, 1).astype("<f4").tofile(stem + ".img")
    with open(stem + ".hdr", "w") as header:
        header.write(f"ENVI\nsamples = {cube.shape[1]}\nlines = {cube.shape[0]}\nbands = {cube.shape[2]}\n"
                     "header offset = 0\nfile type = ENVI Standard\ndata type = 4\ninterleave = bsq\n"
                     "byte order = 0\n" + fields)


def envi_list(values):
    return "{" + ", ".join(f"{v:g}" if not isinstance(v, str) else v for v in values) + "}"


def close(a, b):
    return all(abs(x - y) <= GEOTRANSFORM_TOLERANCE * max(1.0, abs(y)) for x, y in zip(a, b))


def corner_geo(geotransform, column, row):
    return (geotransform[0] + column * geotransform[1] + row * geotransform[2],
            geotransform[3] + column * geotransform[4] + row * geotransform[5])


def check_product(path, reference_gt, names, wavelengths, scene):
    """Failures of a registered cube opened by GDAL."""
    failures = []
    dataset = gdal.Open(path)
    width, height = dataset.RasterXSize, dataset.RasterYSize
    if (width, height) != (COLUMNS, ROWS):
        failures.append(f"{width} x {height}, not the reference's {COLUMNS} x {ROWS}")
        return failures
    if not close(dataset.GetGeoTransform(), reference_gt):
        failures.append(f"geotransform {dataset.GetGeoTransform()}, not {tuple(reference_gt)}")
    # Where the target covers the reference, the registered samples are the scene's.
    for b in range(BANDS):
        registered = dataset.GetRasterBand(b + 1).ReadAsArray().astype(np.float64)
        covered = np.isfinite(registered)
        if covered.sum() < COVERED_AT_LEAST * ROWS * COLUMNS:
            failures.append(f"band {b + 1} covers {covered.sum()} pixels of {ROWS * COLUMNS}")
            break
        correlation = np.corrcoef(registered[covered], scene[:, :, b][covered])[0, 1]
        if correlation < MIN_CORRELATION:
            failures.append(f"band {b + 1} correlates {correlation:.4f} with the reference")
            break
    if not same_projection(dataset.GetProjectionRef()):
        failures.append(f"projection {dataset.GetProjectionRef()[:60]!r}")
    for b in range(BANDS):
        band = dataset.GetRasterBand(b + 1)
        description = band.GetDescription()
        # GDAL's ENVI driver adds "(WAVELENGTH UNITS)" to a band name.
        if not description.startswith(names[b]):
            failures.append(f"band {b + 1} described {description!r}, not {names[b]!r}")
            break
    envi = dataset.GetMetadata("ENVI") or {}
    items = envi.get("wavelength", "").strip("{} ").split(",")
    if path.endswith(".img"):  # an ENVI header: GDAL gives every band its own item too
        items = [dataset.GetRasterBand(b + 1).GetMetadataItem("wavelength") or "" for b in range(BANDS)]
    try:
        read = [float(item) for item in items]
    except ValueError:
        read = items
    if read != wavelengths:
        failures.append(f"wavelengths {read}, not {wavelengths}")
    return failures


def check_vrt(path, target_path, answer, target, reference_gt, mapping):
    """Failures of the VRT of --output-georef."""
    failures = []
    printed = answer.get("target_geotransform")
    if printed is None or len(printed) != 6:
        return [f"--json without a target_geotransform: {answer}"]
    with open(path) as file:
        text = file.read()
    source = f'<SourceFilename relativeToVRT="0">{os.path.realpath(target_path)}</SourceFilename>'
    if source not in text:
        failures.append(f"the VRT does not name its source as {source}")
    dataset = gdal.Open(path)
    if not close(dataset.GetGeoTransform(), printed):
        failures.append(f"VRT geotransform {dataset.GetGeoTransform()}, --json {printed}")
    if not same_projection(dataset.GetProjectionRef()):
        failures.append(f"VRT projection {dataset.GetProjectionRef()[:60]!r}")
    samples = np.stack([dataset.GetRasterBand(b + 1).ReadAsArray() for b in range(BANDS)], axis=2)
    if samples.shape != target.shape or not np.array_equal(samples, target.astype(np.float32)):
        failures.append("the VRT's samples are not the target's")
    # A target corner (u, v) is the centre (u - 0.5, v - 0.5); it shows the reference's corner
    # mapping (centre) + 0.5.
    rows, columns = target.shape[:2]
    worst = 0.0
    for u, v in ((0, 0), (columns, 0), (0, rows), (columns, rows)):
        centre = mapping @ np.array([u - 0.5, v - 0.5, 1.0])
        want = corner_geo(reference_gt, centre[0] + 0.5, centre[1] + 0.5)
        got = gdal.ApplyGeoTransform(dataset.GetGeoTransform(), u, v)
        worst = max(worst, math.hypot(got[0] - want[0], got[1] - want[1]) / PIXEL)
    print(f"  VRT corners within {worst:.4f} reference pixels of the truth")
    if not worst <= CORNER_PIXELS:
        failures.append(f"a target corner {worst:.3f} reference pixels from where the known map puts it")
    return failures


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    zotagpu, makescene = (os.path.abspath(p) for p in sys.argv[1:])
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        def at(name):
            return os.path.join(folder, name)

        run([makescene, "scene.mat", str(ROWS), str(COLUMNS), str(BANDS)], folder)
        scene = read_mat(at("scene.mat")).astype(np.float32)
        write_tiff(at("ref.tif"), scene, TURNED, REFERENCE_WAVELENGTHS)
        write_envi(at("refe"), scene,
                   "map info = {UTM, 1, 1, 500000, 4500000, 30, 30, 30, North, WGS-84}\n"
                   f"coordinate system string = {{{projection()}}}\n"
                   f"band names = {envi_list(REFERENCE_NAMES)}\n"
                   f"wavelength units = Nanometers\nwavelength = {envi_list(REFERENCE_WAVELENGTHS)}\n")
        # (reference, its geotransform, the product's extension).
        references = [("ref.tif", TURNED, ".hdr"), ("refe.hdr", NORTH_UP, ".tif")]
        for name, rows, columns, scale, angle, shift in PAIRS:
            mapping = target_map(rows, columns, scale, angle, shift)
            target = np.stack([cv2.warpAffine(scene[:, :, b], mapping, (columns, rows),
                                              flags=cv2.INTER_CUBIC | cv2.WARP_INVERSE_MAP, borderValue=0)
                               for b in range(BANDS)], axis=2)
            target = np.round(target)
            write_tiff(at("tgt.tif"), target)
            write_envi(at("tgte"), target, f"band names = {envi_list(TARGET_NAMES)}\n"
                                           f"wavelength units = Nanometers\n"
                                           f"wavelength = {envi_list(TARGET_WAVELENGTHS)}\n")
            for reference, reference_gt, product in references:
                for target_file, target_path in (("tgt.tif", at("tgt.tif")), ("tgte.hdr", at("tgte.img"))):
                    label = f"{name}, {reference} and {target_file}"
                    out = "reg" + product
                    answer = json.loads(run([zotagpu, reference, target_file, "--json", "--subpixel", "--output", out,
                                             "--output-georef", "placed.vrt", "--no-snapshots"], folder))
                    print(f"{label}: {answer}")
                    if target_file == "tgte.hdr":
                        names = TARGET_NAMES
                        wavelengths = TARGET_WAVELENGTHS
                    else:
                        names = REFERENCE_NAMES if reference == "refe.hdr" else [
                            f"{w:g} Nanometers" for w in REFERENCE_WAVELENGTHS]
                        wavelengths = REFERENCE_WAVELENGTHS
                    opened = at("reg.img" if product == ".hdr" else "reg.tif")
                    problems = check_product(opened, reference_gt, names, wavelengths, scene)
                    problems += check_vrt(at("placed.vrt"), target_path, answer, target, reference_gt, mapping)
                    failures += [f"{label}: {problem}" for problem in problems]
    for failure in failures:
        print("FAILED " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
