#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer
# into build-sanitizers/ and runs it; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# UBSan reports are recoverable so that the suppression file applies; halt_on_error ends the
# process at the first report that is not suppressed.
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -g"
cmake -S . -B build-sanitizers -DCMAKE_BUILD_TYPE=Release -DZOTAGPU_BENCH=OFF -DZOTAGPU_GPU=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-sanitizers -j "${ZOTAGPU_JOBS:-$(nproc)}"
# Allocation failures are part of what the tests check: the allocator returns null for them.
# One test preloads a library into the programs, ahead of the sanitizer runtime.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:strict_string_checks=1:detect_stack_use_after_return=1:verify_asan_link_order=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/scripts/ubsan.supp"
cd build-sanitizers
ctest --output-on-failure -j "${ZOTAGPU_JOBS:-$(nproc)}" --timeout 1500
