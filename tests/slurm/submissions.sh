#!/usr/bin/env bash
# What scripts/slurm-batch.sh asks of sbatch, with a stand-in sbatch that records its arguments:
# one array task per pair (blank lines and the header not counted), the GPU request for a CUDA
# build only, the user's options on both jobs, and a gathering job after every task, however it
# ended; the options of one job only, the throttle, a table longer than the arrays of a stand-in
# scontrol's MaxArraySize, and the refusals. Use: submissions.sh SCRIPT CPU_BINARY [GPU_BINARY]
set -euo pipefail
script=$(realpath "$1") cpu=$2 gpu=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/sbatch" <<'FAKE'
#!/usr/bin/env bash
for word; do
  if [ "$word" = --no-such-option ]; then echo "sbatch: unrecognized option '$word'" >&2; exit 1; fi
done
n=$(( $(ls "$SUBMISSIONS" | wc -l) + 1 ))
printf '%s\n' "$@" >"$SUBMISSIONS/$n"
echo "$(( 40 + n ));cluster"
FAKE
# MAX_ARRAY_SIZE empty: a Slurm whose controller does not answer.
cat >"$work/bin/scontrol" <<'FAKE'
#!/usr/bin/env bash
[ "$*" = "show config" ] && [ -n "${MAX_ARRAY_SIZE:-}" ] || { echo "scontrol: no answer" >&2; exit 1; }
printf 'Configuration data as of now\nMaxArraySize            = %s\nMaxJobCount             = 10000\n' "$MAX_ARRAY_SIZE"
FAKE
cat >"$work/bin/scancel" <<'FAKE'
#!/usr/bin/env bash
echo "$*" >>"$SUBMISSIONS/../cancelled"
FAKE
# The tasks' binary, to run what each array task would: prints the pair it was given.
cat >"$work/bin/stand-in" <<'FAKE'
#!/usr/bin/env bash
while [ $# -gt 0 ]; do [ "$1" = --task ] && echo "$2"; shift; done
FAKE
chmod +x "$work/bin/"*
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

# Five pairs, submitted from a folder holding a file that a glob or a command would reveal.
printf 'reference,target\n' >"$work/five.csv"
for k in 1 2 3 4 5; do echo "r$k.mat,t$k.mat" >>"$work/five.csv"; done
mkdir "$work/here" && touch "$work/here/present"
run() {  # MaxArraySize ('-': scontrol has no answer), then the script's arguments after DIR
  rm -rf "$work/s" "$work/cancelled" && mkdir "$work/s"
  local max=${1#-}
  shift
  ( cd "$work/here" && PATH="$work/bin:$PATH" SUBMISSIONS="$work/s" MAX_ARRAY_SIZE="$max" \
      ZOTAGPU="$work/bin/stand-in" "$script" "$work/five.csv" "$work/out" "$@" >"$work/stdout" 2>"$work/stderr" )
}
# What every accepted submission holds: run over their indexes, the arrays' tasks give each pair
# once; the last job gathers after every array; the printed ids are the jobs'; no two share a log.
covers_each_pair_once() {
  local jobs arrays=() k range wrap index
  jobs=$(find "$work/s" -type f | wc -l)
  for (( k = 1; k < jobs; k++ )); do
    arrays+=($(( 40 + k )))
    range=$(grep -m1 '^--array=' "$work/s/$k") range=${range#--array=} range=${range%\%*}
    wrap=$(grep -A1 -xF -- --wrap "$work/s/$k" | tail -n 1)
    for index in $(seq "${range%-*}" "${range#*-}"); do SLURM_ARRAY_TASK_ID=$index bash -c "$wrap"; done
  done >"$work/tasks"
  [ "$(sort -n "$work/tasks" | tr '\n' ' ')" = "1 2 3 4 5 " ] &&
    has "$jobs" "--dependency=afterany:$(IFS=:; echo "${arrays[*]}")" &&
    [ "$(cat "$work/stdout")" = "${arrays[*]} $(( 40 + jobs ))" ] &&
    [ -z "$(cat "$work"/s/* | grep '^--output=' | sort | uniq -d)" ]
}
# A row: what it shows, MaxArraySize, the arguments after DIR, 'gives', then what must hold: JOB:WORD,
# the JOB-th submission has the argument WORD; JOB!WORD, it has not; jobs=N, N submissions;
# warned, a warning on stderr; FILE?, no FILE was made where the script ran.
row() {
  local what=$1 max=$2 arguments=() expectation
  shift 2
  while [ "$1" != gives ]; do arguments+=("$1"); shift; done
  shift
  if ! run "$max" "${arguments[@]}"; then echo "FAILED: $what: refused: $(cat "$work/stderr")"; failed=1; return; fi
  check "$what: each pair once, gathered after all" covers_each_pair_once
  for expectation; do
    case $expectation in
      jobs=*) check "$what: $expectation" [ "$(find "$work/s" -type f | wc -l)" -eq "${expectation#jobs=}" ] ;;
      warned) check "$what: a warning" grep -q '^warning: .*MaxArraySize=' "$work/stderr" ;;
      *\?) check "$what: nothing made" [ ! -e "$work/here/${expectation%\?}" ] ;;
      [0-9]:*) check "$what: $expectation" has "${expectation%%:*}" "${expectation#*:}" ;;
      [0-9]!*) check "$what: $expectation" bash -c "! grep -qxF -- \"\$1\" '$work/s/${expectation%%!*}'" _ "${expectation#*!}" ;;
    esac
  done
}
row "options for the array only" - --partition=p --array-options " --mem=4G   --qos=fast " gives \
    jobs=2 1:--mem=4G 1:--qos=fast 1:--partition=p 2:--partition=p 2!--mem=4G 2!--qos=fast 1!--array-options
row "options for the gathering only" - --gather-options "--time=5 --mem=1G" --partition=p gives \
    jobs=2 2:--time=5 2:--mem=1G 1:--partition=p 1!--time=5 1!--mem=1G 2!--gather-options
row "the options as NAME=VALUE, repeated, before the table" - --array-options=--mem=4G --gather-options=--time=5 \
    --array-options=--qos=fast gives 1:--mem=4G 1:--qos=fast 2:--time=5 1!--time=5 2!--mem=4G
row "a throttle on the array" - --throttle 2 gives jobs=2 1:--array=1-5%2
row "a throttle as --throttle=N" - --throttle=3 gives 1:--array=1-5%3 1!--throttle=3
row "metacharacters passed as they are" - --array-options '--comment=$(touch${IFS}made)`touch${IFS}made` * ~ $HOME a\b' \
    gives '1:--comment=$(touch${IFS}made)`touch${IFS}made`' '1:*' '1:~' '1:$HOME' '1:a\b' 1!present made?
row "as many pairs as an array holds: one array" 6 gives jobs=2 1:--array=1-5
row "more pairs than an array holds: arrays of MaxArraySize - 1" 3 gives \
    jobs=4 warned 1:--array=1-2 2:--array=1-2 3:--array=1-1
row "split and throttled: each array after the one before" 3 --throttle 1 gives jobs=4 1:--array=1-2%1 \
    2:--array=1-2%1 3:--array=1-1%1 2:--dependency=afterany:41 3:--dependency=afterany:42
row "split, with the options of each job" 4 --array-options --mem=4G --gather-options --time=5 --partition=p gives \
    jobs=3 1:--mem=4G 2:--mem=4G 2:--partition=p 3:--time=5 3:--partition=p 1!--time=5 2!--time=5 3!--mem=4G

# Refused before anything is submitted: status 1 and one line saying why.
refused() {  # what, MaxArraySize, the arguments after DIR
  local what=$1 max=$2 status=0
  shift 2
  run "$max" "$@" || status=$?
  check "$what: status 1" [ "$status" -eq 1 ]
  check "$what: one line" [ "$(wc -l <"$work/stderr")" -eq 1 ]
  check "$what: nothing submitted" [ -z "$(ls "$work/s")" ]
}
refused "a throttle of 0" - --throttle 0
refused "a negative throttle" - --throttle -2
refused "a throttle not a number" - --throttle 2x
refused "an empty throttle" - --throttle=
refused "a throttle without its value" - --partition=p --throttle
refused "array options without their value" - --array-options
refused "a Slurm without job arrays" 0
refused "a Slurm without index 1" 1

status=0
run - --gather-options --no-such-option || status=$?
check "a refused gathering: failure" [ "$status" -ne 0 ]
check "a refused gathering: the array cancelled" [ "$(cat "$work/cancelled" 2>/dev/null)" = 41 ]
check "the options in --help" bash -c "'$script' --help | grep -q -- '--throttle N' && '$script' -h | grep -q -- --array-options &&
                                       '$script' --help | grep -q -- --gather-options"
exit $failed
