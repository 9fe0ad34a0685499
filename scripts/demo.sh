#!/usr/bin/env bash
# Installs, builds, warps a cube by a known scale and angle and registers it, on the grid and
# with --subpixel (the files left are those of the --subpixel run, with an overlay picture).
# Usage: scripts/demo.sh [CUBE.mat [SCALE ANGLE]]   (default: a synthetic scene, 0.9, 30)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" ZOTAGPU warpgen makescene >/dev/null

cube="${1:-}"
scale="${2:-0.9}"
angle="${3:-30}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if [ -z "$cube" ]; then
  cube="$work/scene.mat"
  "$root/build/makescene" "$cube" 256 256 32
  echo "Reference: synthetic scene, 256 x 256 pixels, 32 bands"
else
  cube="$(cd "$(dirname "$cube")" && pwd)/$(basename "$cube")"
  echo "Reference: $cube"
fi

out="$root/demo-output"
mkdir -p "$out"
cd "$out"
"$root/build/warpgen" "$cube" "$scale" "$angle"
echo "Target: warpgen scale $scale, angle $angle"
echo
echo "Truth:      Scale: $(printf '%5.3f' "$scale")  Rotation: $(printf '%7.3f' "$angle")"
result="$("$root/build/ZOTAGPU" "$cube" warpgen_out.mat)"
echo "Registered: $(echo "$result" | grep '^Scale' )  $(echo "$result" | grep '^Rotation')  $(echo "$result" | grep '^Shift')"
refined="$("$root/build/ZOTAGPU" "$cube" warpgen_out.mat --subpixel --overlay "$out/overlay.png")"
echo "Subpixel:   $(echo "$refined" | grep '^Scale' )  $(echo "$refined" | grep '^Rotation')  $(echo "$refined" | grep '^Shift')  $(echo "$refined" | grep '^Confidence')"
echo
echo "Snapshots and the registered cube are in $out"
echo "Overlay of the reference (red) and the registered target (cyan): $out/overlay.png"
