#!/bin/sh
# Every choice of the input table early, against a slow tool: a tool that
# takes about 70 ms a command (the stand-in behind a shell script that
# sleeps first, as a tool written as a script runs) is explored SECONDS on
# each seed, and the run's closing line says by which command every choice
# had come up. The goal: within the first 400 commands on every seed.
#
#   bench/early_choices.sh [--seconds S] [--jobs N] [--delay SECONDS] [SEED...]
#
# Defaults: 30 s, 2 jobs, 0.07 s, seeds 1 2 3. The tool's hook_chain is
# linked by scripts/check-quarv.sh in build/default/tools/. Exit status 0
# when every seed drew every choice within 400 commands, 1 otherwise.
set -eu
cd "$(dirname "$0")/.."

seconds=30
jobs=2
delay=0.07
seeds=
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --delay) delay=$2; shift 2 ;;
    -h | --help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "early_choices: unknown option '$1'; --help lists them" >&2; exit 2 ;;
    *) seeds="$seeds $1"; shift ;;
  esac
done
[ -n "$seeds" ] || seeds="1 2 3"

cmake --preset default >/dev/null
cmake --build --preset default --target quarv >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/early-choices-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
# The slow tool's path holds the delay, so each delay gets a hook_chain of
# its own and a second run reuses it.
tool_dir="${TMPDIR:-/tmp}/hook_chain-slow-quarv-$delay"
mkdir -p "$tool_dir"
cat >"$tool_dir/quarv.new" <<EOF
#!/bin/sh
# The stand-in, $delay s slower a command.
sleep $delay
exec "$PWD/build/default/standin/quarv" "\$@"
EOF
chmod +x "$tool_dir/quarv.new"
mv "$tool_dir/quarv.new" "$tool_dir/quarv"

status=0
for seed in $seeds; do
  log=$work/seed-$seed.log
  code=0
  scripts/check-quarv.sh "$tool_dir/quarv" --exact no_case --explore "$seconds" \
    --explore-seed "$seed" --explore-jobs "$jobs" --explore-memory "$work/memory-$seed" \
    --color never >"$log" 2>&1 || code=$?
  pace=$(sed -n 's/^ *seed [0-9]*: \([0-9]* days, [0-9]* steps, [0-9]* commands\/s\).*/\1/p' "$log" | tail -n 1)
  early=$(grep -m 1 'every choice drawn\|never drawn:' "$log" || echo 'no drew: block')
  echo "seed $seed: ${pace:-no counts}; $(echo "$early" | sed 's/^ *//')"
  commands=$(echo "$early" | sed -n 's/.*within the first \([0-9]*\) commands.*/\1/p')
  if [ "$code" -ne 0 ] || [ -z "$commands" ] || [ "$commands" -gt 400 ]; then
    status=1
    [ "$code" -eq 0 ] || echo "  exit $code: $(grep -m 1 'exploration broke a promise' "$log" || tail -n 1 "$log")"
  fi
done
exit $status
