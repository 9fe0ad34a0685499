#!/usr/bin/env bash
# Per-pair wall time of a batch in one process (ZOTAGPU --batch) against one ZOTAGPU process per
# pair, on PAIRS synthetic pairs of SIDE x SIDE x 20 (defaults 8 and 128), median of 5 runs of each.
# Figures are reported, never asserted.
# Usage: bench/batch_vs_processes.sh [BUILD_DIR] [PAIRS] [SIDE]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
count=${2:-8}
side=${3:-128}
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/makescene" scene.mat "$side" "$side" 20 3 >/dev/null
echo "reference,target" >pairs.csv
for i in $(seq "$count"); do
  "$build/warpgen" scene.mat "1.0$i" "$(( 7 * i ))" >/dev/null
  mv warpgen_out.mat "t$i.mat"
  echo "scene.mat,t$i.mat" >>pairs.csv
done

batch() {
  rm -rf out
  "$build/ZOTAGPU" --batch pairs.csv --outdir out >/dev/null
}
separate() {
  for i in $(seq "$count"); do
    rm -rf "p$i" && mkdir "p$i"
    (cd "p$i" && "$build/ZOTAGPU" ../scene.mat "../t$i.mat" >/dev/null)
  done
}
per_pair() {  # median over 5 runs of the whole command's seconds, divided by the pairs
  for _ in 1 2 3 4 5; do
    start=$(date +%s.%N)
    "$1"
    echo "($(date +%s.%N) - $start) / $count" | bc -l
  done | sort -g | sed -n 3p
}
printf 'one process:        %.3f s a pair\n' "$(per_pair batch)"
printf 'separate processes: %.3f s a pair\n' "$(per_pair separate)"
