#!/usr/bin/env bash
# The GPU build run where no usable device exists must end with a single error line in the
# runtime-error format and status 1, before touching any file. Skips (77) where a device works.
set -u
bin="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
"$bin" missing_reference.mat missing_target.mat >out.txt 2>err.txt
status=$?

if grep -q "Error opening MAT file" out.txt; then
  echo "a device is usable here: nothing to check"
  exit 77
fi
fail() { echo "FAILED: $*"; echo "--- stdout"; cat out.txt; echo "--- stderr"; cat err.txt; exit 1; }
[ "$status" -eq 1 ] || fail "exit status $status, expected 1"
[ ! -s out.txt ] || fail "unexpected standard output"
[ "$(wc -l <err.txt)" -eq 1 ] || fail "expected exactly one line on standard error"
grep -Eq '^Error .+ at line [0-9]+ in file context\.cu$' err.txt || fail "error line not in the runtime-error format"
[ -z "$(ls -A | grep -v -e out.txt -e err.txt)" ] || fail "files were written"
echo "ok: $(cat err.txt)"
