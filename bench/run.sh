#!/bin/sh
# Benchmark of the stand-in quarv and of hook_chain: builds the optimised
# `default` preset, measures, prints a table of medians and ratios against
# their goals, and writes PNG plots to bench/out/.
#
#   bench/run.sh            full run (a few minutes)
#   bench/run.sh --quick    tiny counts, to check that the benchmark still works
#
# The figures are medians over many runs; the two commands of each ratio are
# measured in turn in the same run. The exit status says whether the
# benchmark ran, not whether every goal was met.
set -eu
cd "$(dirname "$0")/.."

quick=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    -h | --help)
      sed -n '2,11s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "bench/run.sh: unknown argument '$arg' (try --help)" >&2
      exit 2
      ;;
  esac
done

if [ $quick -eq 1 ]; then
  startup_runs=5
  chain_runs=2
  drain_sizes=0:3,1:3,100:3,1000:2
  deliver_runs=3
  deliver_size=1000
  suite_runs=2
  repeat=5
  repeat_runs=1
  contract_runs=1
  rss_runs=1
  start_runs=5
  concurrency_runs=1
  explore_days=3
  explore_seconds=3
  new_path_runs=1
else
  startup_runs=301
  chain_runs=31
  drain_sizes=0:31,1:31,100:31,10000:11,100000:5
  deliver_runs=31
  deliver_size=100000
  suite_runs=31
  repeat=100
  repeat_runs=3
  contract_runs=11
  rss_runs=3
  start_runs=101
  concurrency_runs=11
  explore_days=60
  explore_seconds=600
  new_path_runs=5
fi

scripts/install-deps.sh --bench
build=build/default
cmake --preset default -DQUARV_BIN="$PWD/$build/standin/quarv" >/dev/null
cmake --build --preset default --parallel "${BENCH_JOBS:-$(nproc)}" --target quarv hook_chain tool_bench empty_program explore_bench

out=bench/out
mkdir -p "$out"
bench="$build/bench/tool_bench"
suite="$PWD/$build/hook_chain"
export NO_COLOR=1

# "result KEY MEDIAN_MS RUNS" lines from tool_bench, gathered in one file.
results="$out/results.txt"
: >"$results"

step() { printf '\n== %s\n' "$1"; }

# Whole suite runs are timed by hyperfine (no shell, output discarded). Its
# CSV has one line per command after the header, the median in seconds in the
# fourth column.
csv_median_ms() { awk -F, -v line="$2" 'NR == line + 1 { printf "%.4f", $4 * 1000 }' "$1"; }

step "start-up: quarv hook-check with nothing waiting vs /bin/true"
"$bench" startup --runs "$startup_runs" | tee -a "$results"

step "suite overhead: hook_chain --test-threads 1 vs its nine tool runs alone"
"$bench" chain --runs "$chain_runs" | tee -a "$results"

# The same with the sandboxes on tmpfs, where no tool's fsync has to write
# the suite's own directories first: how much of target 2 the disk is.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  step "suite overhead again, TMPDIR on tmpfs (/dev/shm)"
  TMPDIR=/dev/shm "$bench" chain --runs "$chain_runs" | sed 's/^result chain\./result tmpfs_chain./' |
    tee -a "$results"
fi

step "suite start: hook_chain --exact nothing vs an empty C++ program"
"$bench" start --runs "$start_runs" | tee -a "$results"

step "concurrency case: hook_chain vs its tool commands run bare"
"$bench" concurrency --runs "$concurrency_runs" | tee -a "$results"

# Target 7: what a tool author waits for, from scripts/check-quarv.sh PATH to
# the first case. Every run ends once hook_chain has started and selected its
# cases (a filter that selects none), so the time is the script's, not the tool's.
step "a new tool path: scripts/check-quarv.sh NEWPATH until the first case"
check="scripts/check-quarv.sh"
tools_dir="$PWD/$build/tools"
"$check" "$PWD/$build/standin/quarv" --exact no_such_case >/dev/null
new_tool="$PWD/$out/new-tool/quarv"
mkdir -p "$(dirname "$new_tool")"
cp "$build/standin/quarv" "$new_tool"
new_id=$(printf '%s' "$new_tool" | cksum | cut -d' ' -f1)
# Before each run the new tool's suite is forgotten, path definition and all,
# so each run finds the path new, as a tool author's next build folder is.
forget_new_tool="rm -rf $tools_dir/$new_id $PWD/$build/CMakeFiles/hook_chain_tool_$new_id.dir"
forget_new_tool="$forget_new_tool $PWD/$build/config/hook_chain_tool_${new_id}_quarv_path.cc"
hyperfine -N --style basic --runs "$new_path_runs" --prepare "$forget_new_tool" \
  --export-csv "$out/new_path.csv" "$check $new_tool --exact no_such_case --explore 0"
echo "result new_path.new $(csv_median_ms "$out/new_path.csv" 1) $new_path_runs" >>"$results"
hyperfine -N --style basic --warmup 1 --runs "$new_path_runs" --export-csv "$out/earlier_path.csv" \
  "$check $new_tool --exact no_such_case --explore 0"
echo "result new_path.earlier $(csv_median_ms "$out/earlier_path.csv" 1) $new_path_runs" >>"$results"
$forget_new_tool
rm -rf "$out/new-tool"
# The first check from a fresh clone compiles the whole suite: minutes, so the
# quick run leaves it out. Compiled as a fresh clone is, without ccache.
if [ $quick -eq 0 ]; then
  step "the first check from a fresh tree: scripts/check-quarv.sh in an empty build root"
  fresh="$PWD/$out/fresh-build"
  env -u CMAKE_CXX_COMPILER_LAUNCHER -u CMAKE_C_COMPILER_LAUNCHER CCACHE_DISABLE=1 \
    HOOK_CHAIN_BUILD_ROOT="$fresh" hyperfine -N --style basic --runs 1 --prepare "rm -rf $fresh" \
    --export-csv "$out/fresh_path.csv" "$check $PWD/$build/standin/quarv --exact no_such_case"
  echo "result new_path.fresh $(csv_median_ms "$out/fresh_path.csv" 1) 1" >>"$results"
  rm -rf "$fresh"
fi

step "drain: hook-check handing over N waiting messages"
"$bench" drain --sizes "$drain_sizes" | tee -a "$results"

step "deliver: into a spool holding 0 vs $deliver_size messages"
"$bench" deliver --runs "$deliver_runs" --size "$deliver_size" | tee -a "$results"


step "parallel: hook_chain at its default thread count vs one thread"
hyperfine -N --style basic --warmup 2 --runs "$suite_runs" \
  --export-csv "$out/parallel.csv" "$suite" "$suite --test-threads 1"
echo "result parallel.default $(csv_median_ms "$out/parallel.csv" 1) $suite_runs" >>"$results"
echo "result parallel.one $(csv_median_ms "$out/parallel.csv" 2) $suite_runs" >>"$results"

step "suite time against thread count"
hyperfine -N --style basic --warmup 2 --runs "$suite_runs" -L threads 1,2,4,8 \
  --export-csv "$out/threads.csv" "$suite --test-threads {threads}"
awk -F, 'NR > 1 { printf "%s %.4f\n", $NF, $4 * 1000 }' "$out/threads.csv" >"$out/threads.dat"

step "scale: hook_chain --repeat $repeat"
hyperfine -N --style basic --runs "$repeat_runs" --export-csv "$out/repeat.csv" \
  "$suite --repeat $repeat"
echo "result repeat $(csv_median_ms "$out/repeat.csv" 1) $repeat_runs" >>"$results"

step "contract: hook_chain --ignored (the contract cases alone)"
hyperfine -N --style basic --warmup 1 --runs "$contract_runs" --export-csv "$out/contract.csv" \
  "$suite --ignored"
echo "result contract $(csv_median_ms "$out/contract.csv" 1) $contract_runs" >>"$results"

step "peak memory: hook_chain --repeat $repeat --test-threads 8"
peak_kib=0
i=0
while [ $i -lt $rss_runs ]; do
  /usr/bin/time -v -o "$out/time.txt" "$suite" --repeat "$repeat" --test-threads 8 >/dev/null
  kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$out/time.txt")
  echo "max RSS ${kib} KiB"
  [ "$kib" -gt "$peak_kib" ] && peak_kib=$kib
  i=$((i + 1))
done
rm -f "$out/time.txt"

step "exploration: commands per second, judged vs the same commands bare ($explore_days days)"
"$build/bench/explore_bench" "$explore_days" 1 | tee "$out/explore.txt"
awk '{ printf "result explore.%s_rate %.4f 1\n", $1, $2 / $3 }' "$out/explore.txt" >>"$results"

step "exploration memory: hook_chain --explore $explore_seconds (no case), RSS every second"
# Sampled, not only the peak: a 16 MiB event passes through several buffers
# for a moment; what stays is what grows with the minutes.
"$suite" --exact no_case --explore "$explore_seconds" --explore-seed 11 >"$out/explore-run.txt" &
pid=$!
explore_kib=0
explore_peak_kib=0
while kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) && [ -n "$kib" ]; do
  explore_kib=$kib
  [ "$kib" -gt "$explore_peak_kib" ] && explore_peak_kib=$kib
  sleep 1
done
wait $pid || { cat "$out/explore-run.txt"; exit 1; }
echo "RSS at the end ${explore_kib} KiB, peak ${explore_peak_kib} KiB"

# --- the table ---------------------------------------------------------------

awk -v quick="$quick" -v repeat="$repeat" -v deliver_size="$deliver_size" -v peak_kib="$peak_kib" \
  -v explore_kib="$explore_kib" -v explore_peak_kib="$explore_peak_kib" \
  -v explore_seconds="$explore_seconds" \
  -v drain_dat="$out/drain.dat" '
  $1 == "result" { ms[$2] = $3 }
  function row(name, measured, goal, met) {
    printf "%-42s %-32s %-13s %s\n", name, measured, goal, met ? "met" : "NOT MET"
  }
  # Sorts the numeric keys of `set` into out[1..n]; mawk has no asort.
  function sort_keys(set, out,    k, n, i, j, t) {
    n = 0
    for (k in set) out[++n] = k + 0
    for (i = 2; i <= n; i++)
      for (j = i; j > 1 && out[j - 1] > out[j]; j--) { t = out[j]; out[j] = out[j - 1]; out[j - 1] = t }
    return n
  }
  END {
    if (quick) printf "\nquick run: the counts are too small for the figures to mean anything\n"
    printf "\n%-42s %-32s %-13s %s\n", "target", "measured (medians)", "goal", "result"
    printf "%-42s %-32s %-13s %s\n", "------", "------------------", "----", "------"

    r = ms["startup.tool"] / ms["startup.floor"]
    row("1 start-up: hook-check / /bin/true",
        sprintf("%.2f / %.2f ms = %.2f", ms["startup.tool"], ms["startup.floor"], r), "<= 2.00", r <= 2)

    r = ms["chain.suite"] / ms["chain.nine"]
    row("2 suite overhead: 1 thread / nine runs",
        sprintf("%.1f / %.1f ms = %.2f", ms["chain.suite"], ms["chain.nine"], r), "<= 1.30", r <= 1.3)

    if ("tmpfs_chain.nine" in ms) {
      r = ms["tmpfs_chain.suite"] / ms["tmpfs_chain.nine"]
      printf "%-42s %-32s %-13s %s\n", "2 the same, TMPDIR on tmpfs",
          sprintf("%.1f / %.1f ms = %.2f", ms["tmpfs_chain.suite"], ms["tmpfs_chain.nine"], r),
          "(reported)", "-"
    }

    r = ms["parallel.default"] / ms["parallel.one"]
    row("3 parallel: default threads / 1 thread",
        sprintf("%.1f / %.1f ms = %.2f", ms["parallel.default"], ms["parallel.one"], r), "<= 0.85",
        r <= 0.85)

    # Each drain size has its own empty hook-check measured in turn with it.
    for (key in ms) {
      if (key !~ /^drain\.[0-9]+$/) continue
      n = substr(key, 7) + 0
      sizes[n] = 1
      raw_ms[n] = ms[key]
      net_ms[n] = ms[key] - ms["drain.empty." n]
    }
    count = sort_keys(sizes, order)
    lo = -1; hi = 0; first = 0
    print "# N raw_ms net_ms raw_us_per_msg net_us_per_msg" > drain_dat
    for (i = 1; i <= count; i++) {
      n = order[i]
      if (n == 0) continue
      if (!first) first = n
      per = net_ms[n] * 1000 / n
      printf "%d %.4f %.4f %.4f %.4f\n", n, raw_ms[n], net_ms[n], raw_ms[n] * 1000 / n, per > drain_dat
      if (lo < 0 || per < lo) lo = per
      if (per > hi) hi = per
    }
    close(drain_dat)
    r = lo > 0 ? hi / lo : 0
    row(sprintf("4 drain: net us per message, N=%d..%d", first, order[count]),
        sprintf("%.2f .. %.2f us = x%.1f", lo, hi, r), "max/min <= 2", lo > 0 && r <= 2)

    big = "deliver." deliver_size
    r = ms[big] / ms["deliver.0"]
    row(sprintf("4 deliver: spool of %d / empty spool", deliver_size),
        sprintf("%.2f / %.2f ms = %.2f", ms[big], ms["deliver.0"], r), "<= 1.20", r <= 1.2)

    cases = 7 * repeat
    printf "%-42s %-32s %-13s %s\n", sprintf("5 hook_chain --repeat %d", repeat),
        sprintf("%d cases in %.2f s = %.0f/s", cases, ms["repeat"] / 1000, cases * 1000 / ms["repeat"]),
        "(reported)", "-"
    row(sprintf("5 peak RSS, --repeat %d --test-threads 8", repeat),
        sprintf("%.1f MiB", peak_kib / 1024), "< 16 MiB", peak_kib < 16 * 1024)
    row("6 contract cases: hook_chain --ignored", sprintf("%.2f s", ms["contract"] / 1000),
        "< 1 s", ms["contract"] < 1000)
    r = ms["concurrency.case"] / ms["concurrency.bare"]
    row("6 concurrency case / its commands bare",
        sprintf("%.0f / %.0f ms = %.2f", ms["concurrency.case"], ms["concurrency.bare"], r),
        "<= 1.30", r <= 1.3)
    d = ms["start.suite"] - ms["start.empty"]
    row("6 suite start: --exact nothing - empty",
        sprintf("%.2f - %.2f ms = %.2f ms", ms["start.suite"], ms["start.empty"], d), "<= 2 ms",
        d <= 2)
    row("7 check-quarv.sh: a new tool path", sprintf("%.1f s", ms["new_path.new"] / 1000),
        "<= 20 s", ms["new_path.new"] <= 20000)
    printf "%-42s %-32s %-13s %s\n", "7 check-quarv.sh: an earlier path again",
        sprintf("%.2f s", ms["new_path.earlier"] / 1000), "(reported)", "-"
    if ("new_path.fresh" in ms)
      printf "%-42s %-32s %-13s %s\n", "7 check-quarv.sh: the first, fresh tree",
          sprintf("%.0f s", ms["new_path.fresh"] / 1000), "(reported)", "-"
    else
      printf "%-42s %-32s %-13s %s\n", "7 check-quarv.sh: the first, fresh tree",
          "not measured with --quick", "(reported)", "-"
    r = ms["explore.explore_rate"] / ms["explore.bare_rate"]
    row("8 exploration / the same commands bare",
        sprintf("%.1f / %.1f commands/s = %.2f", ms["explore.explore_rate"], ms["explore.bare_rate"], r),
        ">= 0.80", r >= 0.8)
    row(sprintf("8 RSS after --explore %d (peak)", explore_seconds),
        sprintf("%.1f MiB (%.1f MiB)", explore_kib / 1024, explore_peak_kib / 1024), "< 16 MiB",
        explore_kib < 16 * 1024)

    printf "\nhook-check draining N messages; target 4 is judged on \"net\": the run minus the\n"
    printf "empty hook-check (no spool) measured in turn with it. \"beyond N=0\" also takes off\n"
    printf "the N=0 run (spool present, nothing waiting): opening the spool, not per message.\n"
    printf "%8s %10s %10s %13s %13s %17s\n", "N", "raw ms", "net ms", "raw us/msg", "net us/msg",
        "beyond N=0 us/msg"
    for (i = 1; i <= count; i++) {
      n = order[i]
      if (n == 0) {
        printf "%8d %10.3f %10.3f %13s %13s %17s\n", n, raw_ms[n], net_ms[n], "-", "-", "-"
        continue
      }
      beyond = (0 in sizes) ? sprintf("%.3f", (net_ms[n] - net_ms[0]) * 1000 / n) : "-"
      printf "%8d %10.3f %10.3f %13.3f %13.3f %17s\n", n, raw_ms[n], net_ms[n], raw_ms[n] * 1000 / n,
          net_ms[n] * 1000 / n, beyond
    }
  }
' "$results" | tee "$out/table.txt"

# --- the plots ---------------------------------------------------------------

gnuplot <<EOF
set terminal pngcairo noenhanced size 900,600 font ",11"
set grid
set key below

set output "$out/drain.png"
set title "quarv hook-check draining N waiting messages (medians)"
set logscale xy
set xlabel "waiting messages N"
set ylabel "run time (ms)"
set y2label "cost per message, net of the empty hook-check (us)"
set ytics nomirror
set y2tics
set logscale y2
set format x "%.0f"
plot "$out/drain.dat" using 1:2 axes x1y1 with linespoints lw 2 pt 7 title "run time (ms, left axis)", \\
     "$out/drain.dat" using 1:5 axes x1y2 with linespoints lw 2 pt 5 title "per message (us, right axis)"

unset logscale
unset y2tics
unset y2label
set ytics mirror
set format x "%g"
set output "$out/threads.png"
set title "hook_chain: the seven cases against --test-threads (medians, $(nproc) logical processors)"
set xlabel "--test-threads"
set ylabel "run time (ms)"
set xtics ("1" 1, "2" 2, "4" 4, "8" 8)
set yrange [0:*]
plot "$out/threads.dat" using 1:2 with linespoints lw 2 pt 7 title "hook_chain --test-threads N"
EOF
printf '\nplots: %s/drain.png %s/threads.png\n' "$out" "$out"
