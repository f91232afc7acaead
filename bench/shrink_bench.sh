#!/bin/sh
# How fast exploration reports a fault: over the explore table's fault rows
# (tests/explore_table_test.cc, ExploreFinds) on one seed, one row at a time
# with 2 jobs, the time to find each fault, the time to shrink it, the tries
# shrinking spent and the steps it ended with; then the median and the
# slowest of each.
#
#   bench/shrink_bench.sh [--build DIR] [--seed N] [--jobs N] [FAULT...]
#
# DIR is a build tree with explore_table_test built (default build/default,
# built here); each FAULT a part of a fault's name (default: every row). A row
# takes up to 30 s to find and as long as shrinking takes, so the whole table
# runs for many minutes. Run it on an otherwise idle machine: the figures are
# seconds of its time. Prints one line a row and the summary; the rows' own
# output goes to $TMPDIR/shrink-bench-*.log.
set -eu
cd "$(dirname "$0")/.."

build=build/default
seed=1
jobs=2
patterns=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) patterns="$patterns${patterns:+:}Faults/*$1*_seed_SEED"; shift ;;
  esac
done

if [ "$build" = build/default ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target explore_table_test >/dev/null
fi
table=$build/tests/explore_table_test
[ -x "$table" ] || { echo "shrink_bench: no $table; build explore_table_test there first" >&2; exit 2; }

filter=$(printf '%s' "${patterns:-Faults/*_seed_SEED}" | sed "s/SEED/$seed/g")
log=$(mktemp "${TMPDIR:-/tmp}/shrink-bench-XXXXXX.log")
echo "rows: $filter, $jobs job(s) a row, one row at a time; log: $log"
HOOK_CHAIN_TABLE_JOBS=$jobs "$table" --gtest_filter="$filter" >"$log" 2>&1 || true

# Each row that found its fault printed
#   NAME_seed_N: found after F s and C commands on J job(s); shrunk from A to B steps in S s (T tries...
# a kept or lost day has no "shrunk from"; a row that found nothing, no line.
awk '
  /_seed_[0-9]+: found after / {
    row = $1; sub(/:$/, "", row)
    match($0, /found after [0-9.]+ s/); find = substr($0, RSTART + 12, RLENGTH - 14)
    if (match($0, /shrunk from [0-9]+ to [0-9]+ steps in [0-9.]+ s \([0-9]+ tries/)) {
      split(substr($0, RSTART, RLENGTH), w, /[ (]+/)
      from = w[3]; to = w[5]; s = w[8]; tries = w[10]
    } else { from = "-"; to = "-"; s = "-"; tries = "-" }
    printf "%-64s find %6.1f s  shrink %6s s  %5s tries  %3s -> %s steps\n", row, find, s, tries, from, to
  }
  /^\[  FAILED  \] Faults\// { sub(/,$/, "", $4); if (!seen[$4]++) failed = failed " " $4 }
  END { if (failed != "") print "rows that failed (missed, or over 10 steps):" failed }
' "$log" | tee "$log.rows"

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rows=$(grep -c ' find ' "$log.rows" || true)
echo "== $rows row(s) found their fault"
[ "$rows" -gt 0 ] || exit 0
echo "time to find: median $(awk '$2 == "find" {print $3}' "$log.rows" | median) s, slowest $(awk '$2 == "find" {print $3}' "$log.rows" | sort -n | tail -n 1) s"
awk '$2 == "find" && $6 != "-"' "$log.rows" >"$log.shrunk"
echo "time to shrink: median $(awk '{print $6}' "$log.shrunk" | median) s, slowest $(sort -k6 -n "$log.shrunk" | tail -n 1 | awk '{print $6 " s (" $1 ")"}')"
echo "tries: median $(awk '{print $8}' "$log.shrunk" | median), most $(awk '{print $8}' "$log.shrunk" | sort -n | tail -n 1)"
echo "steps after shrinking: median $(awk '{print $12}' "$log.shrunk" | median), most $(awk '{print $12}' "$log.shrunk" | sort -n | tail -n 1)"
echo "shrinks of 30 s or more: $(awk '$6 >= 30' "$log.shrunk" | wc -l) of $(wc -l <"$log.shrunk")"
rm -f "$log.shrunk"
