#!/usr/bin/env bash
# Runs the whole suite again under the stand-in's strict checks (CPUDEVICE_CHECKS=strict, see
# cpudevice/include/cpudevice_strict.h): every test, and the end-to-end runs of the binaries, which
# inherit the setting. Expects the build of scripts/test.sh in build/.
set -euo pipefail
cd "$(dirname "$0")/../build"
start=$(date +%s)
CPUDEVICE_CHECKS=strict ctest --output-on-failure -j 8
echo "whole suite under strict checks: $(( $(date +%s) - start )) s"
