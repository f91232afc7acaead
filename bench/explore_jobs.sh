#!/bin/sh
# Exploration on every core, and the memory of failures, measured:
#   1. commands per second exploring the stand-in with 1 and with 2 jobs
#      (the median of three seeds, SECONDS each);
#   2. the median time to find over fault rows of the explore table with 1
#      and with 2 jobs, on the seeds FIND_SEEDS names (default 1; a row that
#      finds nothing in 30 s counts as 30 s; each run also shrinks what it
#      found, so a row takes up to a few minutes), and the median time to
#      shrink what they found;
#   3. the time from scripts/check-quarv.sh's start to its verdict for a
#      fault a kept day shows, and the explore case's own time in it.
#
#   bench/explore_jobs.sh [--quick] [FAULT...]   (default: ten fault rows)
#
# Run it on an otherwise idle machine: the figures are seconds of its time.
# Prints the figures; the exit status says whether it ran.
set -eu
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = --quick ]; then quick=1; shift; fi
seconds=20
seeds="1 2 3"
[ $quick -eq 1 ] && { seconds=2; seeds=1; }
faults="$*"
[ -n "$faults" ] || faults="check_hands_over_only_first check_trims_bodies idle_moves_inbox_out
  check_trusts_stale_cache hooks_match_session_by_prefix check_drops_messages_from_unusual_senders
  deliver_quotes_from_lines check_cuts_long_bodies idle_rewrites_msg_under_new_name
  check_clears_has_messages_after_hand_over"
[ $quick -eq 1 ] && faults="check_hands_over_only_first"

cmake --preset default >/dev/null
cmake --build --preset default --target hook_chain hook_chain_faulty fault_quarv >/dev/null
suite=build/default/hook_chain
faulty=build/default/tests/hook_chain_faulty
work=$(mktemp -d "${TMPDIR:-/tmp}/explore-jobs-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Replay scripts and homes go in here too, and go with it.
mkdir "$work/tmp"
TMPDIR=$work/tmp
export TMPDIR

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== commands per second exploring the stand-in, ${seconds} s a run, seeds $seeds"
for jobs in 1 2; do
  for seed in $seeds; do
    "$suite" --exact no_case --explore "$seconds" --explore-seed "$seed" --explore-jobs "$jobs" \
      --explore-memory "$work/memory" --color never |
      sed -n 's/.* \([0-9][0-9]*\) commands\/s on .*/\1/p' | tail -n 1
  done | median >"$work/rate-$jobs"
  echo "$jobs job(s): $(cat "$work/rate-$jobs") commands/s (median)"
done
awk -v one="$(cat "$work/rate-1")" -v two="$(cat "$work/rate-2")" \
  'BEGIN { printf "2 jobs / 1 job: %.2f (goal at least 1.6)\n", two / one }'

find_seeds=${FIND_SEEDS:-1}
echo "== time to find, fault rows x seeds $find_seeds, 30 s at most each"
for jobs in 1 2; do
  : >"$work/found-$jobs"
  for fault in $faults; do
    for seed in $find_seeds; do
      rm -rf "$work/memory"
      HOOK_CHAIN_FAULT=$fault "$faulty" --exact no_case --explore 30 --explore-seed "$seed" \
        --explore-jobs "$jobs" --explore-memory "$work/memory" --tool-timeout 10 --color never \
        >"$work/run.txt" 2>&1 || true
      found=$(sed -n 's/.*found after \([0-9.]*\) s and.*/\1/p' "$work/run.txt" | head -n 1)
      echo "${found:-30}" >>"$work/found-$jobs"
      # The shrunk day and the time and tries it took: the day must be the
      # same for both job counts, the time shorter with two.
      shrunk=$(sed -n 's/.*shrunk from \([0-9]*\) to \([0-9]*\) steps in \([0-9.]*\) s (\([0-9]*\) tries).*/\1 \2 \3 \4/p' \
        "$work/run.txt" | head -n 1)
      if [ -n "$shrunk" ]; then
        set -- $shrunk
        echo "$3" >>"$work/shrink-$jobs"
        shrunk_text="; shrunk from $1 to $2 steps in $3 s ($4 tries)"
      else
        shrunk_text=""
      fi
      printf '%s seed %s, %s job(s): %s s%s\n' "$fault" "$seed" "$jobs" "${found:-not found (30)}" \
        "$shrunk_text"
    done
  done
  median <"$work/found-$jobs" >"$work/median-$jobs"
done
echo "median time to find: 1 job $(cat "$work/median-1") s, 2 jobs $(cat "$work/median-2") s"
awk -v one="$(cat "$work/median-1")" -v two="$(cat "$work/median-2")" \
  'BEGIN { if (one > 0) printf "2 jobs / 1 job: %.2f (goal at most 0.65)\n", two / one }'
if [ -s "$work/shrink-1" ] && [ -s "$work/shrink-2" ]; then
  echo "median time to shrink: 1 job $(median <"$work/shrink-1") s, 2 jobs $(median <"$work/shrink-2") s"
fi

echo "== a kept day: scripts/check-quarv.sh from its start to the verdict"
tool=$(cd build/default/tests && pwd)/fault_quarv
export HOOK_CHAIN_FAULT=check_hands_over_only_first
scripts/check-quarv.sh "$tool" --exact no_case --explore 30 --explore-seed 2 --explore-forget \
  --color never >"$work/first.txt" 2>&1 || true
start=$(date +%s.%N)
scripts/check-quarv.sh "$tool" --exact no_case --explore 30 --explore-seed 9 --color never \
  >"$work/kept.txt" 2>&1 || true
end=$(date +%s.%N)
grep -E "replayed|test explore \.\.\. (ok|FAILED)" "$work/kept.txt" || true
awk -v s="$start" -v e="$end" 'BEGIN { printf "check-quarv.sh start to verdict: %.2f s\n", e - s }'
unset HOOK_CHAIN_FAULT
scripts/check-quarv.sh "$tool" --exact no_case --explore 3 --explore-seed 9 --color never \
  >"$work/mended.txt" 2>&1 || true
echo "after the fix:"
grep -E "replayed|test explore \.\.\. (ok|FAILED)" "$work/mended.txt" || true
# The day this benchmark kept is not the user's to keep.
rm -rf "build/default/tools/$(printf '%s' "$tool" | cksum | cut -d' ' -f1)/explore-memory"
