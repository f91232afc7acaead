#!/bin/sh
# Exploration of sound tools on a busy machine: it must report nothing.
# While busy loops and a second exploration of the stand-in keep every core
# busy, it explores
#   1. the stand-in for MINUTES,
#   2. contrary_quarv with all its choices for MINUTES,
#   3. every harmless row of the explore table (fault_quarv's harmless
#      faults and contrary_quarv's choices, alone and all, 20 s each on
#      seeds 1 to 3; --rows-seed N runs one seed, --no-rows none),
# each on 2 jobs, and prints for each the minutes, days, steps, commands and
# whether it reported a broken promise (any report is a false alarm: the
# tools are sound). The load is what a shared CI machine makes; its second
# exploration is not judged.
#
#   bench/soak_under_load.sh [--minutes M] [--seed N] [--rows-seed N] [--no-rows]
#
# Defaults: 20 minutes, seed 101, rows on seeds 1 to 3 (about 40 minutes
# more). Reports and replay scripts go to $TMPDIR/soak-under-load-*/.
# The exit status is 0 when nothing was reported, 1 otherwise.
set -eu
cd "$(dirname "$0")/.."

minutes=20
seed=101
rows=all
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --rows-seed) rows=$2; shift 2 ;;
    --no-rows) rows=none; shift ;;
    -h | --help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak_under_load: unknown argument '$1'; --help lists them" >&2; exit 2 ;;
  esac
done

cmake --preset default >/dev/null
cmake --build --preset default --target hook_chain hook_chain_contrary explore_table_test >/dev/null
suite=build/default/hook_chain
contrary=build/default/tests/hook_chain_contrary
table=build/default/tests/explore_table_test
work=$(mktemp -d "${TMPDIR:-/tmp}/soak-under-load-XXXXXX")
mkdir "$work/tmp"
seconds=$((minutes * 60))

# The load, for as long as the soak: a busy loop for every two cores and a
# second exploration on a job a core. On 2 cores, with the soak's own 2
# jobs, the load average stays near 6: a shared CI machine's. Run under
# `taskset -c 0,1` it loads those cores alone, as on a 2-core machine.
cores=$(nproc)
loops=$((cores / 2))
[ "$loops" -ge 1 ] || loops=1
load_pids=
start_load() {
  i=0
  while [ "$i" -lt "$loops" ]; do
    sh -c 'while :; do :; done' &
    load_pids="$load_pids $!"
    i=$((i + 1))
  done
  (TMPDIR=$work/tmp exec "$suite" --exact no_case --explore 86400 --explore-seed 7 \
    --explore-jobs "$cores" --explore-memory "$work/load-memory" --color never >"$work/load.log" 2>&1) &
  load_pids="$load_pids $!"
}
stop_load() {
  for pid in $load_pids; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  load_pids=
}
trap 'stop_load' EXIT INT TERM

alarms=0
# explore NAME COMMAND...: one exploration of `seconds` on 2 jobs, its figures.
explore() {
  name=$1
  shift
  log=$work/$name.log
  started=$(date +%s)
  status=0
  TMPDIR=$work/tmp "$@" --exact no_case --explore "$seconds" --explore-seed "$seed" \
    --explore-jobs 2 --explore-memory "$work/$name-memory" --color never >"$log" 2>&1 || status=$?
  took=$(($(date +%s) - started))
  figures=$(sed -n 's/.*seed [0-9]*: \([0-9]* days, [0-9]* steps, [0-9]* commands\/s\).*/\1/p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    verdict="no report"
  else
    verdict="REPORTED (exit $status): $(grep -m 1 'exploration broke a promise' "$log" || echo 'see log')"
    alarms=$((alarms + 1))
  fi
  echo "$name: $((took / 60)) min $((took % 60)) s, ${figures:-no counts}; $verdict; log: $log"
}

echo "soak under load: $minutes minute(s) each, seed $seed, on $cores core(s) with $loops busy loop(s) and a second exploration on $cores job(s); work folder $work"
start_load
sleep 2
explore stand-in "$suite"
HOOK_CHAIN_CHOICES=all explore contrary-all "$contrary"
if [ "$rows" != none ]; then
  seeds='*'
  [ "$rows" = all ] || seeds=$rows
  started=$(date +%s)
  status=0
  TMPDIR=$work/tmp HOOK_CHAIN_TABLE_JOBS=2 "$table" \
    --gtest_filter="Freedoms/*_seed_$seeds:ContraryChoices/*_seed_$seeds" >"$work/rows.log" 2>&1 || status=$?
  took=$(($(date +%s) - started))
  clean=$(grep -c '^\[       OK \]' "$work/rows.log" || true)
  failed=$(grep -c '^\[  FAILED  \].*GetParam' "$work/rows.log" || true)
  # Each failed row is listed twice: where it ends and in the closing list.
  failed=$((failed / 2))
  echo "harmless rows: $((took / 60)) min $((took % 60)) s, $clean clean of $((clean + failed)); log: $work/rows.log"
  [ "$failed" -eq 0 ] || alarms=$((alarms + failed))
fi
stop_load
load_figures=$(sed -n 's/.*seed [0-9]*: \([0-9]* days, [0-9]* steps, [0-9]* commands\/s\).*/\1/p' "$work/load.log" | tail -n 1)
echo "load: $loops busy loop(s) and a second exploration (${load_figures:-its counts: see $work/load.log}); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"
echo "false alarms: $alarms"
[ "$alarms" -eq 0 ]
