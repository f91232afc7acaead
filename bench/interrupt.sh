#!/bin/sh
# How fast an interrupted hook_chain stops and what it leaves: runs the suite
# built against fault_quarv with a hook-idle that never exits, sends each of
# SIGINT, SIGTERM and SIGHUP once the tools hang, and prints the time from the
# signal to the suite's exit, its exit status, the tool processes still alive
# and the entries left in its temporary directory. Then the killed-suite
# round: the suite is killed with SIGKILL while its tools hang, the suite runs
# again with the same temporary directory, and the table counts the tool
# processes of the killed run still alive after the next run.
#
#   bench/interrupt.sh [ROUNDS]     (default 5 rounds per signal)
#
# Needs a built default preset (cmake --build --preset default).
set -eu
cd "$(dirname "$0")/.."
rounds=${1:-5}
suite=build/default/tests/hook_chain_faulty
if [ ! -x "$suite" ]; then
  echo "bench/interrupt.sh: $suite is missing; run cmake --build --preset default first" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ms() { date +%s%3N; }

# Processes whose environment holds TMPDIR=$1 (the suite and its tools), and
# of those, the hook-idle commands.
with_tmpdir() { grep -l "TMPDIR=$1" /proc/[0-9]*/environ 2>/dev/null | sed 's,/environ$,,'; }
hanging_idles() {
  for dir in $(with_tmpdir "$1"); do
    tr '\0' ' ' 2>/dev/null <"$dir/cmdline" | grep -q 'hook-idle' && echo "$dir"
  done
  return 0
}

printf '%-8s %6s %8s %8s %10s %10s\n' signal round status "ms" processes "tmp left" | tee "$work/table"
for sig in INT TERM HUP; do
  round=1
  while [ $round -le "$rounds" ]; do
    tmp="$work/tmp-$sig-$round"
    mkdir "$tmp"
    HOOK_CHAIN_FAULT=idle_hangs TMPDIR="$tmp" NO_COLOR=1 \
      "$suite" --test-threads 8 --junit "$work/junit.xml" >"$work/out.txt" 2>&1 &
    pid=$!
    # Wait for the three hanging hook-idle commands of this run.
    tries=0
    while [ "$(hanging_idles "$tmp" | wc -l)" -lt 3 ]; do
      tries=$((tries + 1))
      [ $tries -lt 2000 ] || { echo "tools never started" >&2; exit 1; }
      sleep 0.01
    done
    sleep 0.2
    start=$(now_ms)
    kill -"$sig" $pid
    status=0
    wait $pid || status=$?
    elapsed=$(($(now_ms) - start))
    left=$(with_tmpdir "$tmp" | wc -l)
    entries=$(ls -A "$tmp" | wc -l)
    printf '%-8s %6s %8s %8s %10s %10s\n' "SIG$sig" $round $status $elapsed "$left" "$entries" |
      tee -a "$work/table"
    round=$((round + 1))
  done
done
# Signal to exit in ms over all rounds: median and maximum; and the totals left.
tail -n +2 "$work/table" | sort -n -k4 | awk '
  { ms[NR] = $4; procs += $5; left += $6 }
  END {
    median = NR % 2 ? ms[(NR + 1) / 2] : (ms[NR / 2] + ms[NR / 2 + 1]) / 2
    printf "signal to exit: median %s ms, max %s ms over %d runs; tool processes left: %d; entries left in TMPDIR: %d\n", median, ms[NR], NR, procs, left
  }'

# The killed-suite round: SIGKILL, then the next run with the same TMPDIR.
printf '\n%-8s %6s %14s %14s %10s\n' round "" "left by kill" "after next run" "tmp left" | tee "$work/killed"
round=1
while [ $round -le "$rounds" ]; do
  tmp="$work/tmp-KILL-$round"
  mkdir "$tmp"
  HOOK_CHAIN_FAULT=idle_hangs TMPDIR="$tmp" NO_COLOR=1 \
    "$suite" --test-threads 8 >"$work/out.txt" 2>&1 &
  pid=$!
  tries=0
  while [ "$(hanging_idles "$tmp" | wc -l)" -lt 3 ]; do
    tries=$((tries + 1))
    [ $tries -lt 2000 ] || { echo "tools never started" >&2; exit 1; }
    sleep 0.01
  done
  kill -KILL $pid
  wait $pid 2>/dev/null || true
  before=$(hanging_idles "$tmp" | wc -l)
  # The next run: the stand-in's faults off, so it passes and exits.
  TMPDIR="$tmp" NO_COLOR=1 "$suite" >"$work/next.txt" 2>&1 || {
    echo "the run after the kill failed:" >&2
    cat "$work/next.txt" >&2
    exit 1
  }
  # SIGKILL is sent before the next run ends; give the kernel a moment to end them.
  sleep 0.1
  after=$(hanging_idles "$tmp" | wc -l)
  entries=$(ls -A "$tmp" | wc -l)
  printf '%-8s %6s %14s %14s %10s\n' SIGKILL $round "$before" "$after" "$entries" | tee -a "$work/killed"
  round=$((round + 1))
done
tail -n +3 "$work/killed" | awk '
  { left += $4; entries += $5 }
  END { printf "killed suite: tool processes left after the next run: %d over %d rounds; entries left in TMPDIR: %d\n", left, NR, entries }'
