#!/usr/bin/env bash
# Installs the dependencies and builds everything into build/ (CPU platform).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release ${ZOTAGPU_CMAKE_ARGS:-} >/dev/null
cmake --build build -j "$(nproc)"
