#!/usr/bin/env bash
# What scripts/slurm-batch.sh asks of sbatch, with a stand-in sbatch that records its arguments:
# one array task per pair (blank lines and the header not counted), the GPU request for a CUDA
# build only, the user's options on both jobs, and a gathering job after every task, however it
# ended. Use: submissions.sh SCRIPT CPU_BINARY [GPU_BINARY]
set -euo pipefail
script=$1 cpu=$2 gpu=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/sbatch" <<'FAKE'
#!/usr/bin/env bash
n=$(( $(ls "$SUBMISSIONS" | wc -l) + 1 ))
printf '%s\n' "$@" >"$SUBMISSIONS/$n"
echo "$(( 40 + n ));cluster"
FAKE
chmod +x "$work/bin/sbatch"
printf 'reference,target,name\r\n\r\na.mat,b.mat,\r\n  \n"a, 1.mat",c.mat\nd.mat,e.mat\n\n' >"$work/pairs.csv"
failed=0
check() {  # description, then a command that must hold
  local what=$1
  shift
  if ! "$@"; then echo "FAILED: $what"; failed=1; fi
}
submit() {  # binary, then sbatch options; leaves the two submissions in $work/s
  rm -rf "$work/s" && mkdir "$work/s"
  local binary=$1
  shift
  ids=$(PATH="$work/bin:$PATH" SUBMISSIONS="$work/s" ZOTAGPU="$binary" "$script" "$work/pairs.csv" "$work/out" "$@")
}
has() { grep -qxF -- "$2" "$work/s/$1"; }

submit "$cpu" --partition=p1 --time=5
check "the two job ids are printed" [ "$ids" = "41 42" ]
check "three pairs, three tasks" has 1 --array=1-3
check "no GPU for the CPU build" bash -c "! grep -q -- --gres '$work/s/1'"
check "user options on the array" has 1 --partition=p1
check "user options on the gathering job" has 2 --time=5
check "gathering after every task" has 2 --dependency=afterany:41
check "each task runs its own pair" grep -q -- '--task \$SLURM_ARRAY_TASK_ID' "$work/s/1"
check "gathering writes the table" grep -q -- '--gather$' "$work/s/2"
check "logs in the output folder" test -d "$work/out/.slurm"
if [ -n "$gpu" ]; then
  submit "$gpu"
  check "one GPU a task for the CUDA build" has 1 --gres=gpu:1
  check "no GPU for gathering" bash -c "! grep -q -- --gres '$work/s/2'"
fi
printf 'reference,target\n\n' >"$work/pairs.csv"
check "a table without pairs is refused" bash -c "! PATH='$work/bin:$PATH' SUBMISSIONS='$work/s' ZOTAGPU='$cpu' '$script' '$work/pairs.csv' '$work/out' 2>/dev/null"
exit $failed
