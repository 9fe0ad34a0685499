#!/usr/bin/env bash
# Compiler launcher of the GPU variant: runs the compile command and keeps what ptxas reports on
# each kernel's resources (-Xptxas=-v) beside the object file (<object>.ptxas), for the resource
# check of the tests; everything else nvcc prints is passed on.
obj=""
previous=""
for arg in "$@"; do
  [ "$previous" = "-o" ] && obj="$arg"
  previous="$arg"
done
[ -n "$obj" ] || exec "$@"
"$@" 2>"$obj.ptxas"
status=$?
grep -v -e '^ptxas info' -e 'bytes stack frame' "$obj.ptxas" >&2
exit $status
