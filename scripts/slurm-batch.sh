#!/usr/bin/env bash
# Submits a batch of pairs to Slurm: a job array with one task per pair of PAIRS.csv (each runs
# `ZOTAGPU --batch PAIRS.csv --outdir DIR --task K`), then a job that waits for every task to end,
# whatever its outcome, and gathers DIR/results.csv (`--gather`), the table a one-process batch writes.
# A table longer than the cluster's arrays (MaxArraySize) goes in several arrays, the gathering
# waiting for all of them. Run with --help for the options.
set -euo pipefail
usage() {
  cat <<EOF
Use: $0 PAIRS.csv DIR [options] [sbatch options]

Submits one Slurm array task per pair of PAIRS.csv and a job that gathers DIR/results.csv once
every task has ended, however it ended. Prints the ids of the array jobs, then the gathering job's.

  --throttle N            at most N tasks run at once (the array's %N)
  --array-options "..."   sbatch options for the array only
  --gather-options "..."  sbatch options for the gathering job only
  -h, --help              this text

The other options go to sbatch for both jobs (partition, account, time, ...), before those of
--array-options and --gather-options, which may be repeated. Their quoted strings are split at
blanks into words passed to sbatch as they are: no quotes, variables or commands are interpreted.
When the table has more pairs than this cluster's arrays hold (MaxArraySize - 1 tasks, as
scontrol reports it) they go in several arrays, each after the one before when throttled, so
that N bounds the whole batch; their logs are DIR/.slurm/task-OFFSET+INDEX.out past the first.

ZOTAGPU names the binary (default build/ZOTAGPU); a binary linked against CUDA's libraries gets
--gres=gpu:1 per task (a --gres among the sbatch options comes later and wins). ZOTAGPU_OPTIONS
adds options of the batch (--subpixel, --pair-timeout SECONDS, --min-confidence C) to the tasks
and the gathering; with --min-confidence, a doubtful pair ends its task and the gathering with
status 2, which Slurm shows as a failed job, and DIR/results.csv names it doubtful.
The tasks share the output folder's lock and run side by side; a whole batch started on DIR
meanwhile stops at once. Each task's OpenMP threads follow its Slurm CPUs (-c) unless
OMP_NUM_THREADS is set. Slurm's own logs go to DIR/.slurm/.
EOF
}
refuse() {
  echo "$*" >&2
  exit 1
}
# Appends the blank-separated words of a string to the named array, expanding nothing.
append_words() {
  local -n into=$1
  local words=()
  read -r -d '' -a words <<<"$2" || true  # -d '': every line of the string, to its end
  into+=("${words[@]}")
}

positional=() common=() array_options=() gather_options=()
unset throttle
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --throttle|--array-options|--gather-options)
      [ $# -ge 2 ] || refuse "$1 needs a value (see $0 --help)."
      set -- "$1=$2" "${@:3}"
      continue ;;
    --throttle=*) throttle=${1#*=} ;;
    --array-options=*) append_words array_options "${1#*=}" ;;
    --gather-options=*) append_words gather_options "${1#*=}" ;;
    *) if [ ${#positional[@]} -lt 2 ]; then positional+=("$1"); else common+=("$1"); fi ;;
  esac
  shift
done
if [ ${#positional[@]} -lt 2 ]; then
  refuse "Use: $0 PAIRS.csv DIR [--throttle N] [--array-options \"...\"] [--gather-options \"...\"]" \
         "[sbatch options]"
fi
if [ -n "${throttle+given}" ] && ! [[ $throttle =~ ^[1-9][0-9]*$ ]]; then
  refuse "--throttle takes a whole number of tasks above 0, not '$throttle'."
fi

root=$(cd "$(dirname "$0")/.." && pwd)
pairs=$(realpath "${positional[0]}")
outdir=$(realpath -m "${positional[1]}")
binary=$(realpath "${ZOTAGPU:-$root/build/ZOTAGPU}")
[ -x "$binary" ] || refuse "No ZOTAGPU binary at $binary (set ZOTAGPU)."
[ -r "$pairs" ] || refuse "Cannot read the pairs table $pairs."

# One pair a non-blank line after the header: the table's fields never span lines.
count=$(( $(grep -c '[^[:space:]]' "$pairs" || true) - 1 ))
[ "$count" -ge 1 ] || refuse "$pairs holds no pairs."

# Array indexes run from 0 to MaxArraySize - 1 and ours from 1. Without scontrol, or without an
# answer from it, the table goes in one array and sbatch says whether it fits.
per_array=$count
if command -v scontrol >/dev/null 2>&1; then
  max_size=$(scontrol show config 2>/dev/null | awk '$1 == "MaxArraySize" && $2 == "=" { print $3 }' || true)
  if [[ $max_size =~ ^[0-9]+$ ]]; then
    [ "$max_size" -ge 2 ] || refuse "This Slurm takes no job arrays of indexes from 1 (MaxArraySize=$max_size)."
    if [ "$count" -gt $(( max_size - 1 )) ]; then
      per_array=$(( max_size - 1 ))
      echo "warning: $pairs has $count pairs, more than the $per_array tasks an array holds here" \
           "(MaxArraySize=$max_size): submitting $(( (count + per_array - 1) / per_array )) arrays." >&2
    fi
  fi
fi

gres=()
libraries=$(ldd "$binary" 2>/dev/null || true)
if grep -qE 'libcu(dart|fft|blas)\.so' <<<"$libraries"; then gres=(--gres=gpu:1); fi
mkdir -p "$outdir/.slurm"

# shellcheck disable=SC2086
command=$(printf '%q ' "$binary" --batch "$pairs" --outdir "$outdir" ${ZOTAGPU_OPTIONS:-})
threads='if [ -z "${OMP_NUM_THREADS:-}" ] && [ -n "${SLURM_CPUS_PER_TASK:-}" ]; then export OMP_NUM_THREADS=$SLURM_CPUS_PER_TASK; fi'

# A submission refused midway cancels the jobs already submitted: no tasks without their gathering.
submitted=()
submit() {  # sbatch options; leaves the job id in $job
  if ! job=$(sbatch --parsable "$@"); then
    if [ ${#submitted[@]} -gt 0 ]; then
      if scancel "${submitted[@]}"; then
        echo "Cancelled the jobs submitted before: ${submitted[*]}." >&2
      else
        echo "Could not cancel the jobs submitted before: ${submitted[*]} (scancel them)." >&2
      fi
    fi
    exit 1
  fi
  job=${job%%;*}
  submitted+=("$job")
}

for (( offset = 0; offset < count; offset += per_array )); do
  tasks=$(( count - offset < per_array ? count - offset : per_array ))
  task='$SLURM_ARRAY_TASK_ID' log=task-%a.out after=()
  if [ "$offset" -gt 0 ]; then
    task="\$(( SLURM_ARRAY_TASK_ID + $offset ))" log="task-$offset+%a.out"
    [ -z "${throttle+given}" ] || after=(--dependency="afterany:$job")
  fi
  submit --job-name=zotagpu --array="1-$tasks${throttle+%$throttle}" --output="$outdir/.slurm/$log" \
         "${after[@]}" "${gres[@]}" "${common[@]}" "${array_options[@]}" \
         --wrap "$threads; exec $command --task $task"
done
arrays=("${submitted[@]}")
submit --job-name=zotagpu-gather --dependency="afterany:$(IFS=:; echo "${arrays[*]}")" \
       --output="$outdir/.slurm/gather.out" "${common[@]}" "${gather_options[@]}" --wrap "exec $command --gather"
echo "${arrays[*]} $job"
