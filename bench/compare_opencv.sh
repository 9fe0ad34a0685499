#!/usr/bin/env bash
# Whole runs of ZOTAGPU against the OpenCV Fourier-Mellin recipe (bench/fourier_mellin_opencv.py)
# on synthetic pairs (makescene, warped by warpgen 1.1 20), idle and under a competing load of
# one spinning process per core that this script starts and ends itself. Each round runs the
# four cases back to back (ZOTAGPU and the recipe, idle then loaded), so the ratios compare runs
# made moments apart; the figures are medians over the rounds, wall time and peak memory.
# Figures are reported, never asserted.
# Usage: bench/compare_opencv.sh [BUILD_DIR]   (default: build)
# Settings: SIZES (default "100 128 256 512 1024"), BANDS (200), ROUNDS (3).
# Installs python3-opencv, python3-numpy and python3-scipy (for the recipe only) when missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
sizes="${SIZES:-100 128 256 512 1024}"
bands="${BANDS:-200}"
rounds="${ROUNDS:-3}"
for tool in ZOTAGPU warpgen makescene; do
  [ -x "$build/$tool" ] || { echo "Missing $build/$tool: build the project first." >&2; exit 1; }
done

packages=(python3-opencv python3-numpy python3-scipy)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
recipe=(/usr/bin/python3 "$root/bench/fourier_mellin_opencv.py")

work="$(mktemp -d)"
spinners=()
stop_load() {
  for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${spinners[@]}"; do wait "$pid" 2>/dev/null || true; done
  spinners=()
}
trap 'stop_load; rm -rf "$work"' EXIT
start_load() {
  for _ in $(seq "$(nproc)"); do
    # Bounded, should this script be killed without its trap running.
    timeout 3600 sh -c 'while :; do :; done' &
    spinners+=("$!")
  done
}

# One run in a fresh folder: "seconds peak_KiB", the result lines into $dir/out.txt.
run() {
  local dir="$1"; shift
  rm -rf "$dir"; mkdir -p "$dir"
  (cd "$dir" && /usr/bin/time -f "%e %M" -o time.txt "$@" > out.txt 2> err.txt) || echo "failed: $* (see $dir)" >&2
  cat "$dir/time.txt" | tail -1
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "Cores: $(nproc); load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-14s %10s %10s %10s %10s %8s %8s %8s %10s %10s\n" pair ours_idle cv_idle ours_load cv_load \
  idle_r load_r load/idle ours_MiB cv_MiB
for s in $sizes; do
  "$build/makescene" "$work/ref$s.mat" "$s" "$s" "$bands" > /dev/null
  (cd "$work" && "$build/warpgen" "ref$s.mat" 1.1 20 > /dev/null && mv warpgen_out.mat "tgt$s.mat")
  : > "$work/times$s"
  for r in $(seq "$rounds"); do
    oi=$(run "$work/oi" "$build/ZOTAGPU" "$work/ref$s.mat" "$work/tgt$s.mat")
    ci=$(run "$work/ci" "${recipe[@]}" "$work/ref$s.mat" "$work/tgt$s.mat")
    start_load
    ol=$(run "$work/ol" "$build/ZOTAGPU" "$work/ref$s.mat" "$work/tgt$s.mat")
    cl=$(run "$work/cl" "${recipe[@]}" "$work/ref$s.mat" "$work/tgt$s.mat")
    stop_load
    echo "$oi $ci $ol $cl" >> "$work/times$s"
  done
  col() { awk -v c="$1" '{ print $c }' "$work/times$s" | median; }
  oi=$(col 1); ci=$(col 3); ol=$(col 5); cl=$(col 7)
  om=$(awk '{ print ($2 > $6 ? $2 : $6) }' "$work/times$s" | median)
  cm=$(awk '{ print ($4 > $8 ? $4 : $8) }' "$work/times$s" | median)
  printf "%-14s %10.2f %10.2f %10.2f %10.2f %8.2f %8.2f %8.2f %10.1f %10.1f\n" "${s}x${s}x${bands}" "$oi" "$ci" "$ol" "$cl" \
    "$(awk -v a="$oi" -v b="$ci" 'BEGIN { print a / b }')" "$(awk -v a="$ol" -v b="$cl" 'BEGIN { print a / b }')" \
    "$(awk -v a="$ol" -v b="$oi" 'BEGIN { print a / b }')" "$(awk -v k="$om" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$cm" 'BEGIN { print k / 1024 }')"
  echo "  ZOTAGPU: $(tr '\n' ' ' < "$work/ol/out.txt")  recipe: $(tr '\n' ' ' < "$work/cl/out.txt")"
done
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Columns: medians over $rounds rounds of wall seconds; idle_r, load_r = ZOTAGPU / recipe; load/idle = ZOTAGPU"
echo "loaded / idle; peak resident memory (larger of idle and loaded run)."
