#!/usr/bin/env bash
# Whole runs of ZOTAGPU against the OpenCV Fourier-Mellin recipe (bench/fourier_mellin_opencv.py)
# on synthetic pairs (makescene, warped by warpgen 1.1 20), idle and under a competing load of
# one spinning process per core that this script starts and ends itself. Each round runs the
# four cases back to back (ZOTAGPU and the recipe, idle then loaded), so the ratios compare runs
# made moments apart; the figures are medians over the rounds of wall time, CPU-seconds (user +
# system) and peak memory. The recipe runs single-threaded (OpenCV and NumPy's BLAS on one thread),
# its best case on a busy machine; RECIPE_THREADS=all lets it thread as it likes.
# Figures are reported, never asserted.
# Usage: bench/compare_opencv.sh [BUILD_DIR]   (default: build)
# Settings: SIZES (default "128 256 512 1024"), BANDS (200), ROUNDS (3), RECIPE_THREADS (1).
# Installs python3-opencv, python3-numpy and python3-scipy (for the recipe only) when missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
sizes="${SIZES:-128 256 512 1024}"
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
[ "${RECIPE_THREADS:-1}" = all ] || recipe+=(--single-thread)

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

# One run in a fresh folder: "wall_s peak_KiB cpu_s", the result lines into $dir/out.txt.
run() {
  local dir="$1"; shift
  rm -rf "$dir"; mkdir -p "$dir"
  (cd "$dir" && /usr/bin/time -f "%e %M %U %S" -o time.txt "$@" > out.txt 2> err.txt) || echo "failed: $* (see $dir)" >&2
  tail -1 "$dir/time.txt" | awk '{ print $1, $2, $3 + $4 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "Cores: $(nproc); load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-14s %9s %9s %9s %9s %7s %7s %7s %8s %8s %7s %9s %9s\n" pair ours_idle cv_idle ours_load cv_load \
  idle_r load_r ld/idle ours_cpu cv_cpu cpu_r ours_MiB cv_MiB
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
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
  # Fields of a round: ours idle (wall peak cpu), the recipe idle, ours loaded, the recipe loaded.
  col() { awk -v c="$1" '{ print $c }' "$work/times$s" | median; }
  oi=$(col 1); ci=$(col 4); ol=$(col 7); cl=$(col 10)
  ou=$(col 3); cu=$(col 6)
  om=$(awk '{ print ($2 > $8 ? $2 : $8) }' "$work/times$s" | median)
  cm=$(awk '{ print ($5 > $11 ? $5 : $11) }' "$work/times$s" | median)
  printf "%-14s %9.2f %9.2f %9.2f %9.2f %7.3f %7.3f %7.2f %8.2f %8.2f %7.3f %9.1f %9.1f\n" "${s}x${s}x${bands}" \
    "$oi" "$ci" "$ol" "$cl" "$(ratio "$oi" "$ci")" "$(ratio "$ol" "$cl")" "$(ratio "$ol" "$oi")" "$ou" "$cu" \
    "$(ratio "$ou" "$cu")" "$(awk -v k="$om" 'BEGIN { print k / 1024 }')" "$(awk -v k="$cm" 'BEGIN { print k / 1024 }')"
  echo "  ZOTAGPU: $(tr '\n' ' ' < "$work/ol/out.txt")  recipe: $(tr '\n' ' ' < "$work/cl/out.txt")"
done
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Columns: medians over $rounds rounds of wall seconds; idle_r, load_r = ZOTAGPU / recipe; ld/idle = ZOTAGPU"
echo "loaded / idle; CPU-seconds (user + system) of the idle runs and their ratio cpu_r; peak resident memory"
echo "(larger of idle and loaded run). Recipe threads: ${RECIPE_THREADS:-1}."
