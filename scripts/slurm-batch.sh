#!/usr/bin/env bash
# Submits a batch of pairs to Slurm: a job array with one task per pair of PAIRS.csv (each runs
# `ZOTAGPU --batch PAIRS.csv --outdir DIR --task K`), then a job that waits for every task to end,
# whatever its outcome, and gathers DIR/results.csv (`--gather`), the table a one-process batch writes.
#
#   scripts/slurm-batch.sh PAIRS.csv DIR [sbatch options]
#
# The sbatch options go to both jobs (partition, account, time, ...). ZOTAGPU names the binary
# (default build/ZOTAGPU); a binary linked against CUDA's libraries gets --gres=gpu:1 per task (a
# --gres among the sbatch options comes later and wins).
# ZOTAGPU_OPTIONS adds options of the batch (--subpixel, --pair-timeout SECONDS) to the tasks and
# the gathering. The tasks share the output folder's lock and run side by side; a whole batch
# started on DIR meanwhile stops at once.
# Each task's OpenMP threads follow its Slurm CPUs (-c) unless OMP_NUM_THREADS is set. Slurm's
# own logs go to DIR/.slurm/. Prints the ids of the array job and of the gathering job.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "Use: $0 PAIRS.csv DIR [sbatch options]" >&2
  exit 1
fi
root=$(cd "$(dirname "$0")/.." && pwd)
pairs=$(realpath "$1")
outdir=$(realpath -m "$2")
shift 2
binary=$(realpath "${ZOTAGPU:-$root/build/ZOTAGPU}")
[ -x "$binary" ] || { echo "No ZOTAGPU binary at $binary (set ZOTAGPU)." >&2; exit 1; }
[ -r "$pairs" ] || { echo "Cannot read the pairs table $pairs." >&2; exit 1; }

# One pair a non-blank line after the header: the table's fields never span lines.
count=$(( $(grep -c '[^[:space:]]' "$pairs" || true) - 1 ))
if [ "$count" -lt 1 ]; then
  echo "$pairs holds no pairs." >&2
  exit 1
fi

gres=()
libraries=$(ldd "$binary" 2>/dev/null || true)
if grep -qE 'libcu(dart|fft|blas)\.so' <<<"$libraries"; then gres=(--gres=gpu:1); fi
mkdir -p "$outdir/.slurm"

# shellcheck disable=SC2086
command=$(printf '%q ' "$binary" --batch "$pairs" --outdir "$outdir" ${ZOTAGPU_OPTIONS:-})
threads='if [ -z "${OMP_NUM_THREADS:-}" ] && [ -n "${SLURM_CPUS_PER_TASK:-}" ]; then export OMP_NUM_THREADS=$SLURM_CPUS_PER_TASK; fi'

array=$(sbatch --parsable --job-name=zotagpu --array="1-$count" --output="$outdir/.slurm/task-%a.out" \
               "${gres[@]}" "$@" --wrap "$threads; exec $command --task \$SLURM_ARRAY_TASK_ID")
array=${array%%;*}
gather=$(sbatch --parsable --job-name=zotagpu-gather --dependency="afterany:$array" \
                --output="$outdir/.slurm/gather.out" "$@" --wrap "exec $command --gather")
gather=${gather%%;*}
echo "$array $gather"
