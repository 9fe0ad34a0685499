#!/usr/bin/env bash
# Installs, builds and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
# Where nvcc exists, the GPU variant is compiled and linked too, so that it cannot rot.
if command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ]; then
  export ZOTAGPU_CMAKE_ARGS="${ZOTAGPU_CMAKE_ARGS:-} -DZOTAGPU_GPU=ON"
fi
scripts/build.sh
cd build
ctest --output-on-failure -j "$(nproc)"
