#!/usr/bin/python3
"""Calibration of the --subpixel confidence: pairs of known similarity (and mirrored and unrelated
ones) over frames of 64 to 1024, each registered by `ZOTAGPU --subpixel --json`, the answer
classified right (within a quarter grid cell of scale and angle and a pixel of shift) or wrong,
and per frame side the confidence of right and of wrong answers, the false accepts (wrong at 0.2
or more) and the false rejects (right below 0.5); then the share of right answers per category.

Usage: bench/calibrate_confidence.py [--build DIR] [--data DIR] [--set calibration|holdout|both]
           [--pairs N] [--jobs N] [--records FILE] [-- EXTRA ZOTAGPU OPTIONS]
  --build    folder of ZOTAGPU, warpgen and makescene (default: build)
  --data     folder of hydice.mat, abu-beach-2.mat and abu-mosaic-300.mat (default
             ../shared/data beside the repository, or $ZOTAGPU_DATA_DIR; scenes missing there are
             left out)
  --set      calibration: hydice, abu-beach-2 and synthetic scenes of odd seeds; holdout:
             abu-mosaic-300 and synthetic scenes of even seeds, other pair seeds (default: both)
  --pairs    pairs per frame side and set (default 40)
  --jobs     parallel registrations (default 5)
  --records  JSON lines of every pair and its answer, for a closer look
Everything after `--` is passed to ZOTAGPU, e.g. `-- --robust`. Seeds are fixed: a rerun makes
the same pairs.
"""
import argparse
import json
import math
import multiprocessing
import os
import random
import subprocess
import sys
import tempfile

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import cube_files  # noqa: E402  (the project's reader of the MAT files its programs write)

FRAMES = (64, 128, 256, 512, 1024)
SCALE_BANDS = ((0.25, 0.5), (0.5, 0.8), (0.8, 1.25), (1.25, 2.0), (2.0, 4.0))
CROPS = (1.0, 0.7, 0.5, 0.3)          # share of the reference's side that the target covers
SNRS = (None, 20.0, 10.0, 5.0, 0.0)    # dB of the target's noise against each band's spread
BAND_SETS = ("all", "halves", "few")   # halves: reference the lower half, target the upper
SCENE_BANDS = 24                       # bands kept of each scene, spread over its range: runs stay short
SMALLEST_TARGET = 24                   # pixels across; smaller targets hold too little to register
SYNTHETIC_STEP = 256                   # synthetic scenes are made in sides of whole steps
ROTATION_ROOM = 1.45                   # a turned square's footprint needs sqrt(2) of its side, plus margin
MILD_SCALE_BANDS, MILD_CROPS, MILD_SNRS = (1, 2, 3), (1.0, 0.7), (None, 20.0)
TRUSTED, DISTRUSTED = 0.5, 0.2

REAL_SCENES = {"calibration": ("hydice", "abu-beach-2"), "holdout": ("abu-mosaic-300",)}
SET_SEEDS = {"calibration": 1, "holdout": 2}  # synthetic scene seeds of that parity, pair seeds apart
SYNTHETIC_SEEDS = 4                    # synthetic scenes of each kind per set


def spread(count, total):
    return sorted({int(round(k * (total - 1) / max(1, count - 1))) for k in range(count)})


def load_real(name, options):
    """A real cube as rows x columns x SCENE_BANDS float32, through warpgen's exact copy (scale 1,
    angle 0), which writes the MAT form the project's reader takes."""
    path = os.path.join(options.data, name + ".mat")
    with tempfile.TemporaryDirectory() as folder:
        cube_files.run([os.path.join(options.build, "warpgen"), path, "1", "0"], folder)
        cube = cube_files.read_mat(os.path.join(folder, "warpgen_out.mat"))
    return np.ascontiguousarray(cube[:, :, spread(SCENE_BANDS, cube.shape[2])], dtype=np.float32)


def synthetic(kind, seed, side, options):
    """makescene's scene (kind 'makescene') or a smooth random texture of three mixed fields."""
    if kind == "makescene":
        with tempfile.TemporaryDirectory() as folder:
            cube_files.run([os.path.join(options.build, "makescene"), "s.mat", str(side), str(side),
                            str(SCENE_BANDS), str(seed)], folder)
            return cube_files.read_mat(os.path.join(folder, "s.mat")).astype(np.float32)
    rng = np.random.default_rng(seed)
    fields = []
    for width in (2.0, 5.0, 12.0):
        field = cv2.GaussianBlur(rng.standard_normal((side, side)).astype(np.float32), (0, 0), width)
        fields.append(field / field.std())
    mixing = rng.uniform(0.2, 1.0, (SCENE_BANDS, len(fields)))
    return np.stack([1000.0 + 300.0 * sum(m * f for m, f in zip(row, fields)) for row in mixing], axis=2)


def scene_cube(name, side, options, cache):
    """The scene, at least `side` pixels across (real cubes magnified by a whole factor when smaller)."""
    kind, _, seed = name.partition(":")
    if seed:
        # One synthetic scene kept at a time, its side rounded up so that it serves many pairs.
        side = -(-side // SYNTHETIC_STEP) * SYNTHETIC_STEP
        key = (name, side)
        if key not in cache:
            for old in [k for k in cache if isinstance(k, tuple) and ":" in k[0]]:
                del cache[old]
            cache[key] = synthetic(kind, int(seed), side, options)
        return cache[key]
    if name not in cache:
        cache[name] = load_real(name, options)
    cube = cache[name]
    factor = math.ceil(side / min(cube.shape[:2]))
    if factor > 1:
        key = (name, factor)
        if key not in cache:
            cache[key] = np.stack([cv2.resize(cube[:, :, b], None, fx=factor, fy=factor,
                                              interpolation=cv2.INTER_CUBIC) for b in range(cube.shape[2])], axis=2)
        cube = cache[key]
    return cube


def warp(scene, bands, angle, scale, centre_y, centre_x, rows, columns):
    """Target pixel q shows the scene at centre + R(angle) (q - cT) / scale, as the end-to-end tests
    warp (R counter-clockwise as displayed), low-passed first when shrunk."""
    qy, qx = np.mgrid[0:rows, 0:columns].astype(np.float64)
    dx, dy = qx - (columns - 1) / 2.0, qy - (rows - 1) / 2.0
    ca, sa = math.cos(math.radians(angle)), math.sin(math.radians(angle))
    map_x = (centre_x + (dx * ca - dy * sa) / scale).astype(np.float32)
    map_y = (centre_y + (dx * sa + dy * ca) / scale).astype(np.float32)
    out = np.empty((rows, columns, len(bands)), np.float32)
    for k, b in enumerate(bands):
        plane = scene[:, :, b]
        if scale < 1.0:
            plane = cv2.GaussianBlur(plane, (0, 0), 0.5 / scale)
        out[:, :, k] = cv2.remap(plane, map_x, map_y, cv2.INTER_LANCZOS4, borderMode=cv2.BORDER_REFLECT)
    return out


def write_envi(path, cube):
    rows, columns, bands = cube.shape
    with open(path + ".hdr", "w") as header:
        header.write(f"ENVI\nsamples = {columns}\nlines = {rows}\nbands = {bands}\nheader offset = 0\n"
                     "data type = 4\ninterleave = bsq\nbyte order = 0\n")
    np.ascontiguousarray(cube.transpose(2, 0, 1), dtype="<f4").tofile(path + ".img")


def make_pairs(set_name, pairs_per_frame, real_available):
    """The pairs of a set, each a dict of its draw; deterministic."""
    rng = random.Random(1000 * SET_SEEDS[set_name] + 17)
    real = [n for n in REAL_SCENES[set_name] if n in real_available]
    pairs = []
    for nh in FRAMES:
        for k in range(pairs_per_frame):
            seed = 2 * rng.randrange(1, SYNTHETIC_SEEDS + 1) + SET_SEEDS[set_name] % 2
            scenes = real + [f"makescene:{seed}", f"texture:{seed}"]
            scene = rng.choice(scenes)
            draw = rng.random()
            kind = "similar" if draw < 0.8 else ("mirrored" if draw < 0.88 else "unrelated")
            pair = {
                "set": set_name, "nh": nh, "index": k, "kind": kind,
                "scene": scene, "other": rng.choice([s for s in scenes if s != scene]),
                "scale_band": rng.choice(MILD_SCALE_BANDS), "crop": rng.choice(MILD_CROPS),
                "snr": rng.choice(MILD_SNRS), "bands": "all",
                "angle": rng.uniform(0.0, 360.0), "u": rng.random(),
                "side_rows": rng.uniform(0.55, 1.0), "side_columns": rng.uniform(0.55, 1.0),
                "shift": (rng.uniform(-0.15, 0.15), rng.uniform(-0.15, 0.15)),
                "place": (rng.random(), rng.random()), "noise_seed": rng.randrange(1 << 30),
            }
            # One condition at a time is pushed over its whole range, the others stay mild.
            stress = rng.choice(("scale", "crop", "bands", "noise", "none"))
            pair["stress"] = stress
            if stress == "scale":
                pair["scale_band"] = rng.randrange(len(SCALE_BANDS))
            elif stress == "crop":
                pair["crop"] = rng.choice(CROPS)
            elif stress == "bands":
                pair["bands"] = rng.choice(BAND_SETS)
            elif stress == "noise":
                pair["snr"] = rng.choice(SNRS)
            # The larger side of the reference sets the frame: it lies in (nh / 2, nh].
            pair["side_rows" if rng.random() < 0.5 else "side_columns"] = 1.0
            pairs.append(pair)
    return pairs


def ring_distance(a, b):
    d = abs(a - b) % 360.0
    return min(d, 360.0 - d)


def register(job):
    """Builds the pair, runs ZOTAGPU on it and classifies the answer."""
    pair, options, extra = job
    cache = register.cache
    nh = pair["nh"]
    rows = max(17, int(pair["side_rows"] * nh))
    columns = max(17, int(pair["side_columns"] * nh))
    lo, hi = SCALE_BANDS[pair["scale_band"]]
    scale = lo * (hi / lo) ** pair["u"]
    crop = pair["crop"]
    side = min(rows, columns)
    target_side = int(min(max(crop * side * scale, SMALLEST_TARGET), side))
    t_rows = target_side if rows <= columns else min(rows, int(target_side * rows / columns))
    t_columns = target_side if columns <= rows else min(columns, int(target_side * columns / rows))
    footprint = max(t_rows, t_columns) / scale
    needed = int(ROTATION_ROOM * max(rows, columns, footprint)) + 8
    scene = scene_cube(pair["scene"], needed, options, cache)
    bands = scene.shape[2]
    if pair["bands"] == "halves":
        ref_bands, tgt_bands = list(range(bands // 2)), list(range(bands // 2, bands))
    elif pair["bands"] == "few":
        count = 1 + pair["noise_seed"] % 3
        ref_bands = tgt_bands = spread(count, bands)
    else:
        ref_bands = tgt_bands = list(range(bands))
    # The reference is placed at random where the target's footprint stays on the scene.
    margin = max(rows, columns, footprint) * ROTATION_ROOM / 2
    row0 = int(margin - rows / 2 + pair["place"][0] * max(0, scene.shape[0] - 2 * margin))
    column0 = int(margin - columns / 2 + pair["place"][1] * max(0, scene.shape[1] - 2 * margin))
    row0 = min(max(row0, 0), scene.shape[0] - rows)
    column0 = min(max(column0, 0), scene.shape[1] - columns)
    reference = scene[row0:row0 + rows, column0:column0 + columns][:, :, ref_bands]
    centre_y = row0 + (rows - 1) / 2.0 + pair["shift"][0] * rows
    centre_x = column0 + (columns - 1) / 2.0 + pair["shift"][1] * columns
    source = scene
    if pair["kind"] == "unrelated":
        source = scene_cube(pair["other"], needed, options, {})
    target = warp(source, tgt_bands, pair["angle"], scale, centre_y, centre_x, t_rows, t_columns)
    if pair["kind"] == "mirrored":
        target = target[:, ::-1].copy()
    if pair["snr"] is not None:
        noise = np.random.default_rng(pair["noise_seed"])
        for k in range(target.shape[2]):
            spread_k = float(target[:, :, k].std()) * 10.0 ** (-pair["snr"] / 20.0)
            target[:, :, k] += noise.standard_normal((t_rows, t_columns)).astype(np.float32) * spread_k
    with tempfile.TemporaryDirectory() as folder:
        write_envi(os.path.join(folder, "reference"), reference)
        write_envi(os.path.join(folder, "target"), target)
        done = subprocess.run([options.zotagpu, "reference.img", "target.img", "--subpixel", "--json", *extra],
                              cwd=folder, capture_output=True, text=True, env=register.environment)
    record = dict(pair, scale=scale, rows=rows, columns=columns, target_rows=t_rows, target_columns=t_columns,
                  status=done.returncode, err=done.stderr)
    if done.returncode != 0 or not done.stdout.strip():
        record["right"] = False
        record["confidence"] = None
        return record
    answer = json.loads(done.stdout.strip().splitlines()[-1])
    frame = answer["nh"]
    # The printed shift: where the target's centre lands on the reference in the program's frame,
    # less that frame's centre (the cubes' own frame when they are of one size and band count).
    equal = (t_rows, t_columns, len(tgt_bands)) == (rows, columns, len(ref_bands))
    frame_rows, frame_columns = (rows, columns) if equal else (frame, frame)
    fcy, fcx = (frame_rows - 1) / 2.0, (frame_columns - 1) / 2.0
    toy, tox = (0, 0) if equal else ((frame - t_rows) // 2, (frame - t_columns) // 2)
    roy, rox = (0, 0) if equal else ((frame - rows) // 2, (frame - columns) // 2)
    dx, dy = fcx - tox - (t_columns - 1) / 2.0, fcy - toy - (t_rows - 1) / 2.0
    ca, sa = math.cos(math.radians(pair["angle"])), math.sin(math.radians(pair["angle"]))
    sx = centre_x + (dx * ca - dy * sa) / scale
    sy = centre_y + (dx * sa + dy * ca) / scale
    expected = (sx - column0 + rox - fcx, sy - row0 + roy - fcy)
    h = frame // 2
    angle_cell = 360.0 / h
    scale_cell = math.log((frame - 1) / 2.0) / (h - 1)
    got = answer["refined_shift"]
    record.update(confidence=answer["confidence"], refined_scale=answer["refined_scale"],
                  refined_rotation=answer["refined_rotation"], refined_shift=got, expected_shift=expected,
                  frame=frame)
    record["right"] = (pair["kind"] == "similar"
                       and abs(math.log(answer["refined_scale"] / scale)) <= scale_cell / 4
                       and ring_distance(answer["refined_rotation"], pair["angle"]) <= angle_cell / 4
                       and math.hypot(got[0] - expected[0], got[1] - expected[1]) <= 1.0)
    return record


register.cache = {}
# Each run on few threads that sleep when idle: the machine is shared.
register.environment = dict(os.environ, OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "2"),
                            OMP_WAIT_POLICY="passive")


def quartiles(values):
    if not values:
        return "-"
    v = sorted(values)
    q = [v[min(len(v) - 1, int(round(p * (len(v) - 1))))] for p in (0.0, 0.25, 0.5, 0.75, 1.0)]
    return " ".join(f"{x:.3f}" for x in q)


def report(records, title):
    print(f"\n{title}: {len(records)} pairs")
    print(f"{'frame':>5} {'pairs':>5} {'right':>5} {'wrong':>5}  {'right: min q1 median q3 max':<34}"
          f"{'wrong: min q1 median q3 max':<34}{'FA>=0.2':>8} {'FR<0.5':>7}")
    for nh in FRAMES:
        rows = [r for r in records if r["nh"] == nh]
        right = [r["confidence"] or 0.0 for r in rows if r["right"]]
        wrong = [r["confidence"] or 0.0 for r in rows if not r["right"]]
        accepts = sum(c >= DISTRUSTED for c in wrong)
        rejects = sum(c < TRUSTED for c in right)
        print(f"{nh:>5} {len(rows):>5} {len(right):>5} {len(wrong):>5}  {quartiles(right):<34}"
              f"{quartiles(wrong):<34}{accepts:>8} {rejects:>7}")
    similar = [r for r in records if r["kind"] == "similar"]
    print("share right of the similar pairs, per category:")
    categories = (
        ("scale", lambda r: "%g-%g" % SCALE_BANDS[r["scale_band"]]),
        ("crop", lambda r: str(r["crop"])),
        ("bands", lambda r: r["bands"]),
        ("noise dB", lambda r: "none" if r["snr"] is None else "%g" % r["snr"]),
        ("frame", lambda r: str(r["nh"])),
    )
    for name, key in categories:
        groups = {}
        for r in similar:
            groups.setdefault(key(r), []).append(r["right"])
        cells = "  ".join(f"{k}: {sum(v)}/{len(v)}" for k, v in groups.items())
        print(f"  {name:<9} {cells}")
    for kind in ("mirrored", "unrelated"):
        c = [r["confidence"] or 0.0 for r in records if r["kind"] == kind]
        print(f"  {kind:<9} {len(c)} pairs, confidence {quartiles(c)}")
    failed = [r for r in records if r["status"] != 0]
    if failed:
        print(f"  {len(failed)} runs failed (counted wrong at confidence 0)")


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []
    argv = argv[:argv.index("--")] if "--" in argv else argv
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--data", default=os.environ.get("ZOTAGPU_DATA_DIR", os.path.join(root, "..", "shared", "data")))
    parser.add_argument("--set", choices=("calibration", "holdout", "both"), default="both")
    parser.add_argument("--pairs", type=int, default=40)
    parser.add_argument("--jobs", type=int, default=5)
    parser.add_argument("--records")
    options = parser.parse_args(argv)
    options.build = os.path.abspath(options.build)
    options.zotagpu = os.path.join(options.build, "ZOTAGPU")
    available = {n for names in REAL_SCENES.values() for n in names
                 if os.path.exists(os.path.join(options.data, n + ".mat"))}
    sets = ("calibration", "holdout") if options.set == "both" else (options.set,)
    print(f"ZOTAGPU {' '.join(['--subpixel', '--json', *extra])}; real scenes: {', '.join(sorted(available)) or 'none'};"
          f" load average before: {' '.join(open('/proc/loadavg').read().split()[:3])}")
    all_records = []
    for set_name in sets:
        jobs = [(p, options, extra) for p in make_pairs(set_name, options.pairs, available)]
        # Pairs of one scene follow each other, so that each worker's scene cache serves them.
        jobs.sort(key=lambda j: (j[0]["scene"], j[0]["nh"]))
        with multiprocessing.Pool(options.jobs) as pool:
            records = pool.map(register, jobs, chunksize=4)
        records.sort(key=lambda r: (r["nh"], r["index"]))
        report(records, set_name)
        all_records += records
    print(f"load average after: {' '.join(open('/proc/loadavg').read().split()[:3])}")
    if options.records:
        with open(options.records, "w") as out:
            for r in all_records:
                out.write(json.dumps(r) + "\n")


if __name__ == "__main__":
    main()
