#!/usr/bin/env bash
# Every kernel of the GPU build, for every GPU generation it is built for, must fit a block of
# the size it is launched with: registers x threads per block <= 65536, no spills, at most 48 KiB
# of static shared memory. Reads the ptxas reports (*.ptxas) kept beside the object files.
set -u
objects="$1"
reports=$(find "$objects" -name '*.ptxas')
[ -n "$reports" ] || { echo "FAILED: no ptxas reports under $objects"; exit 1; }
# Threads per block of the launches (the conventions): the chirp kernel 1024, the principal
# component kernels 512, every other kernel at most 256.
cat $reports | awk '
  function threads(name) {
    if (name ~ /def_dexp/) return 1024
    if (name ~ /fillVector|centerData/) return 512
    return 256
  }
  /Compiling entry function/ { split($0, q, "'"'"'"); kernel = q[2]; arch = q[4]; entries++ }
  /Function properties for/ { fn = $NF }
  /bytes spill stores/ {
    split($0, f, ","); stores = f[2] + 0; loads = f[3] + 0
    if (stores > 0 || loads > 0) { print "spills in " fn ": " $0; bad++ }
  }
  /Used [0-9]+ registers/ {
    regs = 0; smem = 0
    for (i = 1; i <= NF; i++) {
      if ($(i + 1) ~ /^registers/) regs = $i + 0
      if ($(i + 1) == "bytes" && $(i + 2) ~ /^smem/) smem = $i + 0
    }
    t = threads(kernel)
    if (regs * t > 65536) { print kernel " (" arch "): " regs " registers x " t " threads > 65536"; bad++ }
    if (smem > 49152) { print kernel " (" arch "): " smem " bytes of static shared memory > 48 KiB"; bad++ }
    checked++
  }
  END {
    if (checked == 0) { print "FAILED: no kernel in the reports"; exit 1 }
    if (bad > 0) { print "FAILED: " bad " resource limits exceeded"; exit 1 }
    print "ok: " checked " kernel builds within the limits"
  }'
