#!/usr/bin/env bash
# Whole runs of ZOTAGPU (wall time and peak memory) on a real cube paired with a warped copy and on
# a synthesised 512 x 512 x 200 pair, then the registration stages beside their FFT floors and the
# refinement's share of the stages' time (bench_pipeline, median of 3). Figures are reported, never
# asserted.
# Usage: bench/run_bench.sh [BUILD_DIR]   (default: build; needs ZOTAGPU, warpgen, makescene and
# bench_pipeline built there)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
data="${ZOTAGPU_DATA_DIR:-$root/../shared/data}"
for tool in ZOTAGPU warpgen makescene bench/bench_pipeline; do
  [ -x "$build/$tool" ] || { echo "Missing $build/$tool: build the project first." >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Dimensions of a MAT cube (rows columns bands), read with matio like the programs do.
cat > "$work/dims.c" <<'EOF'
#include <matio.h>
#include <stdio.h>
int main(int argc, char** argv) {
    mat_t* mat = argc > 1 ? Mat_Open(argv[1], MAT_ACC_RDONLY) : NULL;
    matvar_t* var = mat ? Mat_VarReadNextInfo(mat) : NULL;
    if (!var) return 1;
    printf("%zu %zu %zu\n", var->dims[0], var->dims[1], var->rank > 2 ? var->dims[2] : (size_t)1);
    Mat_VarFree(var);
    Mat_Close(mat);
    return 0;
}
EOF
cc -O1 -o "$work/dims" "$work/dims.c" $(pkg-config --cflags --libs matio)

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

# One whole run: wall time and peak resident memory, against 3 x (both cubes as float32) + frames.
whole_run() {
  local label="$1" reference="$2" target="$3"
  local dir="$work/$label"
  mkdir -p "$dir"
  read -r r1 c1 b1 < <("$work/dims" "$reference")
  read -r r2 c2 b2 < <("$work/dims" "$target")
  (cd "$dir" && /usr/bin/time -v "$build/ZOTAGPU" "$reference" "$target" > out.txt 2> time.txt)
  local wall rss
  wall="$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i]; print s }' "$dir/time.txt")"
  rss="$(awk -F': ' '/Maximum resident set size/ { print $2 * 1024 }' "$dir/time.txt")"
  local largest NH=1
  largest="$(printf '%s\n' "$r1" "$c1" "$r2" "$c2" | sort -n | tail -1)"
  while [ "$NH" -lt "$largest" ]; do NH=$((NH * 2)); done
  local cubes=$(( (r1 * c1 * b1 + r2 * c2 * b2) * 4 ))
  # The two stacks of 8 complex NH x NH component frames, and the output frames of the
  # different-size branch.
  local frames=$(( 2 * 8 * NH * NH * 8 ))
  if [ "$r1 $c1 $b1" != "$r2 $c2 $b2" ]; then
    frames=$(( frames + NH * NH * (b1 > b2 ? b1 : b2) * 4 ))
  fi
  local bound=$(( 3 * cubes + frames ))
  echo "$label: reference ${r1}x${c1}x${b1}, target ${r2}x${c2}x${b2}, NH $NH"
  echo "  result: $(tr '\n' ' ' < "$dir/out.txt")"
  echo "  wall ${wall} s; peak memory $(mib "$rss") MiB; limit $(mib "$bound") MiB" \
       "(3 x cubes $(mib "$cubes") MiB + frames $(mib "$frames") MiB): $(awk -v a="$rss" -v b="$bound" 'BEGIN { printf "%.2f", a / b }') of it"
}

echo "Cores: $(nproc)"
echo
mosaic="$data/abu-mosaic-300.mat"
if [ -f "$mosaic" ]; then
  (cd "$work" && "$build/warpgen" "$mosaic" 0.9 30 > /dev/null && mv warpgen_out.mat mosaic_warped.mat)
  whole_run "abu-mosaic-300 against warpgen 0.9 30" "$mosaic" "$work/mosaic_warped.mat"
else
  echo "abu-mosaic-300.mat is not in $data: real-cube run skipped"
fi
"$build/makescene" "$work/scene.mat" 512 512 200 > /dev/null
(cd "$work" && "$build/warpgen" scene.mat 1.1 20 > /dev/null && mv warpgen_out.mat scene_warped.mat)
whole_run "synthetic 512x512x200 against warpgen 1.1 20" "$work/scene.mat" "$work/scene_warped.mat"

echo
echo "Stages (bench_pipeline, median of 3 repetitions, real time):"
# The CSV reporter fixes its columns at the first row, so the rows with counters run apart.
stage_rows() {
  "$build/bench/bench_pipeline" --benchmark_filter="$1" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2> /dev/null > "$2"
}
stage_rows -BM_StagesAndRefinement "$work/stages.csv"
stage_rows BM_StagesAndRefinement "$work/whole_registrations.csv"
awk -F, '
  FNR == 1 { delete column; for (i = 1; i <= NF; ++i) { h = $i; gsub(/"/, "", h); column[h] = i } }
  $1 ~ /_median"?$/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name); sub(/\/real_time$/, "", name)
    sub(/\/min_time:[^\/]*$/, "", name)
    ms = $3; if ($5 ~ /us/) ms /= 1000; if ($5 ~ /ns/) ms /= 1e6; if ($5 ~ /^"?s"?$/) ms *= 1000
    t[name] = ms; order[++n] = name
    if (name ~ /^BM_StagesAndRefinement\//) {
      shared[++m] = name; stages[name] = $column["stages_ms"]; refinement[name] = $column["refinement_ms"]
      share[name] = $column["share"]
    }
  }
  END {
    for (i = 1; i <= n; ++i) printf "  %-40s %10.2f ms\n", order[i], t[order[i]]
    print ""
    split("128 256 512", sizes, " ")
    for (i = 1; i <= 3; ++i) {
      s = sizes[i]
      a = t["BM_ComponentLoop/" s]; f = t["BM_ComponentLoopFftFloor/" s]
      if (a && f) printf "  NH %-4s component loop / its FFTs:          %5.2f (limit 1.5)\n", s, a / f
      a = t["BM_RankingAndVerification/" s]; f = t["BM_VerificationFftFloor/" s]
      if (a && f) printf "  NH %-4s ranking and 100 verifications / their FFTs: %5.2f (limit 2)\n", s, a / f
    }
    if (m) print "\n  The refinement against the registration stages 1-8 (scene side/bands, or the real cube):"
    for (i = 1; i <= m; ++i)
      printf "  %-16s stages %8.1f ms, refinement %7.1f ms: share %4.2f (limit 0.30)\n",
             substr(shared[i], 24), stages[shared[i]], refinement[shared[i]], share[shared[i]]
  }' "$work/stages.csv" "$work/whole_registrations.csv"
