#!/usr/bin/python3
"""Each stage of a run beside its floor, both timed in the same benchmark run.

The floors are what the stage cannot go below on this machine: a memory copy of its bytes, one
dgemm of X^T X, the stage's own FFTs, zlib's single pass over a compressed element, a raw write of
the output file's bytes. The ratio is the stage's real time over its floor's (medians of the
repetitions); a target, where there is one, is printed beside it. Figures are reported, never
asserted. Real cubes are taken from ../shared/data or $ZOTAGPU_DATA_DIR (the reading rows skip
without them).

Usage: bench/stage_floors.py [BUILD_DIR] [--repetitions N]   (default: build, 3)
"""
import json
import os
import subprocess
import sys

# stage, benchmark program, the stage's row, its floor's row, target (ratio; None: none set).
# The reading of a compressed pair runs two streams at once, so its target is 1.5 / 2 of one
# stream's inflate.
ROWS = [
    ("read a compressed pair (single streams)", "bench_cube_read", "BM_ReadPair/abu_mosaic_300",
     "BM_InflateFloor/abu_mosaic_300", 0.75),
    ("read a pair in our writer's pieces", "bench_cube_read", "BM_ReadPairWritten/abu_mosaic_300",
     "BM_InflateFloorWritten/abu_mosaic_300", 0.75),
    ("read a plain MAT pair", "bench_cube_read", "BM_ReadPairPlain/abu_mosaic_300",
     "BM_MemcpyFloorPlain/abu_mosaic_300", 3.0),
    ("read an ENVI BSQ pair", "bench_cube_read", "BM_ReadPairBsq/abu_mosaic_300",
     "BM_MemcpyFloorEnvi/abu_mosaic_300", 3.0),
    ("read an ENVI BIP pair", "bench_cube_read", "BM_ReadPairBip/abu_mosaic_300",
     "BM_MemcpyFloorEnvi/abu_mosaic_300", 3.0),
    ("windowing + components, 512^2 x 200", "bench_stages", "BM_WindowingAndPcaOneCube/512",
     "BM_DgemmCrossProductFloor/512", 1.5),
    ("windowing + components, 1024^2 x 200", "bench_stages", "BM_WindowingAndPcaOneCube/1024",
     "BM_DgemmCrossProductFloor/1024", 1.5),
    ("  the same, against a copy of the cube", "bench_stages", "BM_WindowingAndPcaOneCube/1024",
     "BM_CubeCopyFloor/1024", None),
    ("component loop, frame 256", "bench_pipeline", "BM_ComponentLoop/256", "BM_ComponentLoopFftFloor/256", None),
    ("component loop, frame 512", "bench_pipeline", "BM_ComponentLoop/512", "BM_ComponentLoopFftFloor/512", None),
    ("ranking + verifications, frame 128", "bench_pipeline", "BM_RankingAndVerification/128",
     "BM_VerificationFftFloor/128", 2.0),
    ("ranking + verifications, frame 256", "bench_pipeline", "BM_RankingAndVerification/256",
     "BM_VerificationFftFloor/256", 2.0),
    ("ranking + verifications, frame 512", "bench_pipeline", "BM_RankingAndVerification/512",
     "BM_VerificationFftFloor/512", 2.0),
    ("cubic resize of a 1024^2 plane", "bench_warp", "BM_Warp_ResizeCubic/1024", "BM_Warp_Copy/1024", None),
    ("cubic rotation of a 1024^2 plane", "bench_warp", "BM_Warp_RotateCubic/1024", "BM_Warp_Copy/1024", None),
    ("registered cube written as MAT", "bench_matwrite", "BM_StreamMAT", "BM_RawWriteOfTheFile", None),
]


def medians(program, names, repetitions):
    """Median real time (ms) of each named row that the program ran, by row name."""
    pattern = "^(" + "|".join(names) + ")(/|$)"
    out = subprocess.run([program, "--benchmark_filter=" + pattern, "--benchmark_format=json",
                          "--benchmark_repetitions=%d" % repetitions, "--benchmark_report_aggregates_only=true"],
                         check=False, capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write("%s failed:\n%s" % (program, out.stderr))
        return {}
    found = {}
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    for row in json.loads(out.stdout)["benchmarks"]:
        # One repetition reports no aggregates: its single run stands for the median.
        wanted = row.get("run_type") == "iteration" if repetitions == 1 else row.get("aggregate_name") == "median"
        if not wanted or row.get("error_occurred"):
            continue
        for name in names:
            if row["run_name"] == name or row["run_name"].startswith(name + "/"):
                found[name] = row["real_time"] * scale[row["time_unit"]]
    return found


def main():
    args = sys.argv[1:]
    repetitions = 3
    if "--repetitions" in args:
        i = args.index("--repetitions")
        repetitions = int(args[i + 1])
        del args[i:i + 2]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(args[0] if args else os.path.join(root, "build"))
    with open("/proc/loadavg") as f:
        print("Load average before: " + " ".join(f.read().split()[:3]))
    times = {}
    for program in sorted({r[1] for r in ROWS}):
        path = os.path.join(build, "bench", program)
        if not os.access(path, os.X_OK):
            sys.stderr.write("Missing %s: build the project first.\n" % path)
            continue
        names = sorted({n for r in ROWS if r[1] == program for n in (r[2], r[3])})
        times[program] = medians(path, names, repetitions)
    print("%-42s %10s %10s %7s %7s" % ("stage", "ms", "floor ms", "ratio", "target"))
    for stage, program, row, floor, target in ROWS:
        t = times.get(program, {})
        if row not in t or floor not in t:
            print("%-42s %10s %10s %7s %7s" % (stage, "-", "-", "-", "skipped"))
            continue
        ratio = t[row] / t[floor]
        mark = "" if target is None else ("%.2f %s" % (target, "met" if ratio <= target else "NOT met"))
        print("%-42s %10.2f %10.2f %7.2f   %s" % (stage, t[row], t[floor], ratio, mark))
    with open("/proc/loadavg") as f:
        print("Load average after: " + " ".join(f.read().split()[:3]))


if __name__ == "__main__":
    main()
