#!/usr/bin/env bash
# What a small registration costs the machine and how it fares on a busy one: wall and CPU
# seconds (user + system) of one ZOTAGPU run on a synthetic SIDE x SIDE x 8 pair (default 128),
# median of RUNS runs (default 7), with the machine as it is and then with one busy loop per core
# running beside it, and the same on one thread for the work itself. CPU well above the one
# thread's is what the pool's threads spent spinning, sleeping and waking. Figures are reported,
# never asserted.
# Usage: bench/idle_spin.sh [BUILD_DIR] [SIDE] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
side=${2:-128}
runs=${3:-7}
work="$(mktemp -d)"
loops=()
cleanup() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
"$build/makescene" reference.mat "$side" "$side" 8 >/dev/null
"$build/warpgen" reference.mat 1.1 12 >/dev/null

# The median of RUNS runs: "wall cpu", in seconds.
median_run() {
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%e %U %S' -o time.txt "$@" "$build/ZOTAGPU" reference.mat warpgen_out.mat --no-snapshots >/dev/null
    awk '{ printf "%s %.2f\n", $1, $2 + $3 }' time.txt
  done | sort -g | sed -n "$(( (runs + 1) / 2 ))p"
}
report() {
  printf '%-36s wall %s s, cpu %s s\n' "$1, all threads:" $(median_run env)
  printf '%-36s wall %s s, cpu %s s\n' "$1, one thread:" $(median_run env OMP_NUM_THREADS=1)
}
report "idle"
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  loops+=($!)
done
report "a busy loop per core"
