#!/usr/bin/env bash
# Installs the dependencies and builds into build/: the targets named, or everything.
# ZOTAGPU_CMAKE_ARGS adds CMake options.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
args=(-DCMAKE_BUILD_TYPE=Release)
if [[ "${ZOTAGPU_CMAKE_ARGS:-}" == *ZOTAGPU_GPU=ON* ]] && ! command -v nvcc >/dev/null 2>&1; then
  args+=(-DCMAKE_CUDA_COMPILER=/usr/local/cuda/bin/nvcc)
fi
# shellcheck disable=SC2086
cmake -S . -B build "${args[@]}" ${ZOTAGPU_CMAKE_ARGS:-} >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build -j "$(nproc)" "${targets[@]}"
