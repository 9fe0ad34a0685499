#!/usr/bin/env bash
# Installs the Debian packages the build needs; skips the ones already present.
# `install-deps.sh slurm` installs instead a local Slurm with munge, for scripts/check-slurm.sh;
# `install-deps.sh fuzz` clang with libFuzzer and its OpenMP runtime, for scripts/fuzz.sh.
set -euo pipefail

packages=(cmake g++ make libmatio-dev libdeflate-dev zlib1g-dev libthrust-dev libcub-dev libfftw3-dev
          libopenblas-openmp-dev liblapacke-dev libgtest-dev libbenchmark-dev libhdf5-dev libpng-dev
          libgdal32   # GDAL: loaded by the programs only for TIFF files
          python3-opencv python3-numpy  # the test of --json's matrix against cv2.warpAffine
          python3-gdal)  # the tests of the georeferenced products, opened as GDAL users open them
[ "${1:-}" = slurm ] && packages=(slurmctld slurmd slurm-client munge)
[ "${1:-}" = fuzz ] && packages=(clang libclang-rt-14-dev libomp-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
