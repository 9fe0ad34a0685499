#!/usr/bin/env bash
# What --robust costs beside --subpixel, whole process: wall and CPU seconds (median of RUNS runs)
# on a pair the first direction registers confidently (it stops early) and on a shrunk target that
# needs the other direction. Figures are reported, never asserted.
# Usage: bench/robust_cost.sh [BUILD_DIR] [RUNS]   (default: build, 3; needs ZOTAGPU, warpgen and
# makescene built there)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-3}"
for tool in ZOTAGPU warpgen makescene; do
  [ -x "$build/$tool" ] || { echo "Missing $build/$tool: build the project first." >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A 256 x 256 x 32 scene, and copies of it magnified 1.1 and turned 20 degrees (confident in the
# first direction) and shrunk to 0.35 and turned 40 degrees (beyond the grid's reach that way).
"$build/makescene" "$work/scene.mat" 256 256 32 > /dev/null
(cd "$work" && "$build/warpgen" scene.mat 1.1 20 > /dev/null && mv warpgen_out.mat confident.mat)
(cd "$work" && "$build/warpgen" scene.mat 0.35 40 > /dev/null && mv warpgen_out.mat shrunk.mat)

# Median wall and CPU (user + system) seconds of RUNS runs of ZOTAGPU with the given options.
median_run() {
  local target="$1"; shift
  local times="$work/times.txt"
  : > "$times"
  for _ in $(seq "$runs"); do
    (cd "$work" && /usr/bin/time -f '%e %U %S' -o time.txt "$build/ZOTAGPU" "$@" --no-snapshots \
      scene.mat "$target" > out.txt)
    awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/time.txt" >> "$times"
  done
  local wall cpu
  wall="$(cut -d' ' -f1 "$times" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
  cpu="$(cut -d' ' -f2 "$times" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
  echo "$wall $cpu $(grep -E '^(Scale|Rotation|Confidence)' "$work/out.txt" | tr '\n' ' ')"
}

echo "Cores: $(nproc); load $(cut -d' ' -f1-3 /proc/loadavg); median of $runs runs"
for pair in confident shrunk; do
  read -r sw sc sline < <(median_run "$pair.mat" --subpixel)
  read -r rw rc rline < <(median_run "$pair.mat" --robust)
  echo "$pair: --subpixel wall ${sw} s, cpu ${sc} s ($sline)"
  echo "$pair: --robust   wall ${rw} s, cpu ${rc} s ($rline)"
  awk -v a="$rw" -v b="$sw" -v c="$rc" -v d="$sc" \
    'BEGIN { printf "%s: --robust / --subpixel: wall %.2f, cpu %.2f\n", "'"$pair"'", a / b, c / d }'
done
