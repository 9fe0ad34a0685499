#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UBSan) into build-fuzz/ and runs
# each for the given number of seconds (default 40) on its seed corpus and the kept findings.
# New inputs and crash reports go to a temporary folder, named at the end (removed after a clean
# run unless FUZZ_KEEP=1); any finding fails. FUZZ_WORKERS (default 1) processes per target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-40}"
workers="${FUZZ_WORKERS:-1}"
./scripts/install-deps.sh fuzz
CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-fuzz -j "${ZOTAGPU_JOBS:-$(nproc)}"
out="$(mktemp -d "${TMPDIR:-/tmp}/zotagpu-fuzz-XXXXXX")"
status=0
# Each target: name, seed corpus, kept findings (the level 7.3 findings are among the MAT ones).
for target in fuzz_mat_float:mat:mat fuzz_mat_int32_t:mat:mat fuzz_mat73:mat73:mat fuzz_raw:raw:raw; do
  IFS=: read -r name seeds findings <<<"$target"
  mkdir -p "$out/$name/new" "$out/$name/findings"
  echo "== $name, $seconds s"
  fork=()
  [ "$workers" -gt 1 ] && fork=(-fork="$workers")
  # The level 7.3 reader's child bounds its own address space; libFuzzer's malloc limit would
  # report the child's refused allocations as findings of the parent, so it is set above that.
  if ! "build-fuzz/$name" "${fork[@]}" -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=3072 \
      -malloc_limit_mb=65536 \
      -print_final_stats=1 -artifact_prefix="$out/$name/findings/" \
      "$out/$name/new" "fuzz/corpus/$seeds" "fuzz/regressions/$findings" >"$out/$name/log" 2>&1; then
    status=1
    echo "$name found a fault:"
    grep -E "ERROR|SUMMARY|Test unit written" "$out/$name/log" || tail -n 30 "$out/$name/log"
  fi
  grep -E "stat::number_of_executed_units|^#[0-9]+.*DONE" "$out/$name/log" | tail -n 2 || true
done
if [ "$status" -eq 0 ] && [ "${FUZZ_KEEP:-0}" != 1 ]; then
  rm -rf "$out"
else
  echo "new inputs and any findings: $out"
fi
exit "$status"
