#!/usr/bin/env bash
# Runs a batch of real pairs through scripts/slurm-batch.sh on a Slurm of its own on this machine
# and checks that the gathered results table is the one-process batch's, the seconds column apart
# (it is each run's own timing), also when the batch is submitted twice at once on one folder, and
# when a small MaxArraySize splits it in several throttled arrays with options of their own.
# Starts munged, slurmctld and slurmd as root with a minimal configuration in a temporary folder,
# on free ports, and stops exactly those daemons, also when a step fails. Without Slurm (or not as
# root) it skips; `--install` installs Slurm first (CI).
# Expects the build of scripts/test.sh in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# With --install the check was asked for, so it fails instead of skipping.
skip_status=0
if [ "${1:-}" = --install ]; then
  "$root/scripts/install-deps.sh" slurm
  skip_status=1
fi

for tool in munged slurmctld slurmd sbatch squeue sinfo scancel; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "Slurm check skipped: $tool is not installed (scripts/install-deps.sh slurm)."
    exit "$skip_status"
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "Slurm check skipped: the daemons are started as root."
  exit "$skip_status"
fi

work=$(mktemp -d)
chmod 755 "$work"  # munged wants every folder above its socket searchable by all
daemons=()
cleanup() {
  if [ -n "${SLURM_CONF:-}" ] && [ ${#daemons[@]} -ge 2 ]; then
    scancel --quiet --full "--name=zotagpu" 2>/dev/null || true
    scancel --quiet "--name=zotagpu-gather" 2>/dev/null || true
    scancel --quiet "--name=array-smoke" 2>/dev/null || true
    # The job steps are not the daemons' children: let them end before the daemons stop.
    for _ in $(seq 300); do [ -z "$(squeue -h 2>/dev/null)" ] && break; sleep 0.1; done
  fi
  # Last started, first stopped.
  for (( i = ${#daemons[@]} - 1; i >= 0; i-- )); do
    kill "${daemons[i]}" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "${daemons[i]}" 2>/dev/null || break; sleep 0.1; done
    kill -9 "${daemons[i]}" 2>/dev/null || true
    wait "${daemons[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "Slurm check failed: $*" >&2
  for log in "$work"/log/*; do echo "--- $log" >&2; tail -n 20 "$log" >&2; done
  exit 1
}
wait_for() {  # seconds, then a command that must come true
  local limit=$1
  shift
  for _ in $(seq $(( limit * 10 ))); do "$@" && return 0; sleep 0.1; done
  return 1
}

mkdir -p "$work/munge" "$work/state" "$work/spool" "$work/log"
chmod 755 "$work/munge"
head -c 1024 /dev/urandom >"$work/munge/munge.key"
chmod 400 "$work/munge/munge.key"
socket="$work/munge/munge.socket"
munged --foreground --key-file="$work/munge/munge.key" --socket="$socket" --pid-file="$work/munge/munged.pid" \
       --seed-file="$work/munge/seed" >"$work/log/munged.log" 2>&1 &
daemons+=($!)
wait_for 10 test -S "$socket" || fail "munged did not start"

read -r ctld_port node_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
node=$(hostname -s)
cat >"$work/slurm.conf" <<EOF
ClusterName=zotagpu-check
SlurmctldHost=$node(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
MpiDefault=none
SwitchType=switch/none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
ReturnToService=2
NodeName=$node NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=check Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$work/slurm.conf"
slurmctld -D -f "$SLURM_CONF" >"$work/log/slurmctld.out" 2>&1 &
daemons+=($!)
wait_for 20 scontrol ping >/dev/null 2>&1 || fail "slurmctld did not answer"
slurmd -D -f "$SLURM_CONF" >"$work/log/slurmd.out" 2>&1 &
daemons+=($!)
idle() { [ "$(sinfo -h -o %T 2>/dev/null)" = idle ]; }
wait_for 30 idle || fail "the node did not come up idle: $(sinfo 2>&1)"
sinfo

finished() { [ -z "$(squeue -h -j "$1" 2>/dev/null)" ]; }
start=$(date +%s.%N)
smoke=$(sbatch --parsable --job-name=array-smoke --array=1-4 --output="$work/smoke-%a.out" \
               --wrap 'echo $SLURM_ARRAY_TASK_ID')
wait_for 30 finished "${smoke%%;*}" || fail "an array of 4 tasks did not end within 30 s"
[ "$(cat "$work"/smoke-*.out | sort | tr '\n' ' ')" = "1 2 3 4 " ] || fail "the array's tasks did not all run"
echo "array of 4 tasks: $(echo "$(date +%s.%N) - $start" | bc) s"

# Real pairs: a synthetic scene against turned and scaled copies of itself, a real cube where the
# shared data is present, and one target that is not a cube (a failed pair in both tables).
pairs="$work/pairs"
mkdir -p "$pairs/cubes"
build="$root/build"
( cd "$pairs" && "$build/makescene" cubes/scene.mat 64 64 10 7 >/dev/null
  for warp in "1.1 20 turned" "0.9 45 shrunk" "1.0 90 quarter"; do
    read -r scale angle name <<<"$warp"
    "$build/warpgen" cubes/scene.mat "$scale" "$angle" >/dev/null
    mv warpgen_out.mat "cubes/$name.mat"
  done
  echo "not a cube" >cubes/junk.mat
  {
    echo "reference,target,name"
    echo "cubes/scene.mat,cubes/turned.mat"
    echo "cubes/scene.mat,cubes/shrunk.mat,\"shrunk, 0.9\""
    echo "cubes/scene.mat,cubes/quarter.mat"
    echo "cubes/scene.mat,cubes/junk.mat"
  } >pairs.csv
  real="$root/../shared/data/abu-beach-2.mat"
  if [ -r "$real" ]; then
    "$build/warpgen" "$real" 1.0 15 >/dev/null
    mv warpgen_out.mat cubes/beach-15.mat
    echo "$real,cubes/beach-15.mat,beach" >>pairs.csv
  fi )

# The same threads for both runs; waiting OpenMP threads sleep, the tasks sharing the cores.
export OMP_NUM_THREADS=2 OMP_WAIT_POLICY=passive
without_seconds() { cut -d, -f7 --complement "$1"; }
json_without_seconds() { sed 's/"seconds": [^,]*, //' "$1"; }
# Plain, then with the options that tasks and gathering get from ZOTAGPU_OPTIONS.
run=0
for options in "" "--subpixel --json"; do
  run=$(( run + 1 ))
  one="$work/one-$run" array_dir="$work/array-$run"
  set +e
  # shellcheck disable=SC2086
  "$build/ZOTAGPU" --batch "$pairs/pairs.csv" --outdir "$one" $options >"$work/log/one-process-$run.out" 2>&1
  status=$?
  set -e
  [ "$status" -eq 1 ] || fail "the one-process batch $options ended with $status, not 1 (one pair fails)"
  read -r array gather < <(ZOTAGPU="$build/ZOTAGPU" ZOTAGPU_OPTIONS="$options" \
                           "$root/scripts/slurm-batch.sh" "$pairs/pairs.csv" "$array_dir")
  wait_for 300 finished "$gather" || fail "the batch $options on Slurm did not end within 300 s"
  [ -f "$array_dir/results.csv" ] || fail "the gathering job wrote no table: $(cat "$array_dir/.slurm/gather.out")"
  if ! diff <(without_seconds "$one/results.csv") <(without_seconds "$array_dir/results.csv"); then
    fail "the tables $options differ"
  fi
  if [ -n "$options" ] && ! diff <(json_without_seconds "$one/results.jsonl") \
                                 <(json_without_seconds "$array_dir/results.jsonl"); then
    fail "the JSON tables $options differ"
  fi
  cat "$array_dir/results.csv"
  echo "Slurm job array $array and gathering job $gather $options: the table of the one-process batch."
done

# The batch submitted twice at once on one folder: every pair runs in two tasks side by side, each
# keeping its own working folder, no task reports a failure the one-process batch does not, and
# the table gathered once all have ended is the one-process batch's.
twice="$work/twice"
read -r first_array first_gather < <(ZOTAGPU="$build/ZOTAGPU" "$root/scripts/slurm-batch.sh" "$pairs/pairs.csv" "$twice")
read -r second_array second_gather < <(ZOTAGPU="$build/ZOTAGPU" "$root/scripts/slurm-batch.sh" "$pairs/pairs.csv" \
                                         "$twice" --output="$twice/.slurm/second-%a.out")
for job in "$first_gather" "$second_gather"; do
  wait_for 300 finished "$job" || fail "the batch submitted twice did not end within 300 s"
done
"$build/ZOTAGPU" --batch "$pairs/pairs.csv" --outdir "$twice" --gather >/dev/null 2>&1 || true
if ! diff <(without_seconds "$work/one-1/results.csv") <(without_seconds "$twice/results.csv"); then
  fail "the table of the batch submitted twice differs"
fi
logs=("$twice"/.slurm/task-*.out "$twice"/.slurm/second-*.out)
ended=$(cat "${logs[@]}" | grep -cE '^[^ ]+: (ok \(|doubtful \(|failed: |done before$)' || true)
tasks=$(( 2 * ( $(grep -c '[^[:space:]]' "$pairs/pairs.csv") - 1 ) ))
[ "$ended" -eq "$tasks" ] || fail "tasks did not all end; they printed: $(cat "${logs[@]}")"
if cat "${logs[@]}" | grep -e ': failed' -e 'Cannot' -e 'Another batch' | grep -v '^junk: failed'; then
  fail "a task of the batch submitted twice reported a failure of its own"
fi
echo "Slurm job arrays $first_array and $second_array on one folder: every task ended as alone."

# A table longer than the cluster's arrays: several arrays of MaxArraySize - 1 tasks, throttled to
# one task at a time, with options of the array and of the gathering only; the table is the same.
sed -i '/^MaxArraySize=/d' "$SLURM_CONF" && echo "MaxArraySize=3" >>"$SLURM_CONF"
scontrol reconfigure
small_arrays() { [ "$(scontrol show config | awk '$1 == "MaxArraySize" { print $3 }')" = 3 ]; }
wait_for 30 small_arrays || fail "slurmctld did not take MaxArraySize=3"
split="$work/split"
ids=$(ZOTAGPU="$build/ZOTAGPU" "$root/scripts/slurm-batch.sh" "$pairs/pairs.csv" "$split" --throttle 1 \
        --array-options "--comment=part-of-the-array --cpus-per-task=1" --gather-options "--comment=gathering" \
        2>"$work/log/split.err") || fail "the batch to split in arrays was refused: $(cat "$work/log/split.err")"
read -r -a jobs <<<"$ids"
grep -q '^warning: .*MaxArraySize=3' "$work/log/split.err" || fail "no warning for the split: $(cat "$work/log/split.err")"
count=$(( $(grep -c '[^[:space:]]' "$pairs/pairs.csv") - 1 ))
[ ${#jobs[@]} -eq $(( (count + 1) / 2 + 1 )) ] || fail "$count pairs in arrays of 2 gave the jobs $ids"
gather=${jobs[-1]}
wait_for 300 finished "$gather" || fail "the batch split in arrays did not end within 300 s"
comment() { scontrol show job "$1" | grep -o 'Comment=[^ ]*'; }
for array in "${jobs[@]:0:${#jobs[@]}-1}"; do
  [ "$(comment "$array" | sort -u)" = Comment=part-of-the-array ] || fail "array $array lacks its options"
done
[ "$(comment "$gather")" = Comment=gathering ] || fail "the gathering job $gather lacks its options"
if ! diff <(without_seconds "$work/one-1/results.csv") <(without_seconds "$split/results.csv"); then
  fail "the table of the batch split in arrays differs"
fi
ls "$split/.slurm"
echo "Slurm job arrays ${jobs[*]:0:${#jobs[@]}-1} of 2 tasks throttled to 1, gathered by $gather: the table of the one-process batch."
