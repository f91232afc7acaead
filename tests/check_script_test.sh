#!/bin/sh
# scripts/check-quarv.sh as a tool's author runs it.
#   check_script_test.sh refusals            paths it must refuse, before any build
#   check_script_test.sh faulty FAULT_QUARV  a whole build and run against a faulty tool, then
#                                            a second tool path (a link, no compile) and
#                                            the first again (nothing rebuilt)
set -u
script="$(dirname "$0")/../scripts/check-quarv.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect_refusal WHAT PATH TEXT: exit 2, one line on stderr holding TEXT, nothing built.
expect_refusal() {
  out=$(HOOK_CHAIN_BUILD_ROOT="$work/build" sh "$script" "$2" 2>"$work/err")
  status=$?
  [ "$status" -eq 2 ] || fail "$1: exit $status, expected 2"
  [ -z "$out" ] || fail "$1: printed on stdout: $out"
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "$1: stderr is not one line: $(cat "$work/err")"
  grep -q "$3" "$work/err" || fail "$1: stderr lacks '$3': $(cat "$work/err")"
  [ ! -e "$work/build" ] || fail "$1: a build folder was made"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case "${1:-}" in
  refusals)
    mkdir "$work/dir"
    : >"$work/plain"
    expect_refusal "missing" "$work/no-such-quarv" "no file at $work/no-such-quarv"
    expect_refusal "directory" "$work/dir" "is not an executable file"
    expect_refusal "not executable" "$work/plain" "is not an executable file"
    ;;
  faulty)
    tool="$2"
    mkdir "$work/tmp"
    HOOK_CHAIN_BUILD_ROOT="$work/build" TMPDIR="$work/tmp" HOOK_CHAIN_FAULT=check_exits_non_zero \
      NO_COLOR=1 sh "$script" "$tool" >"$work/out" 2>&1
    status=$?
    cat "$work/out"
    [ "$status" -eq 101 ] || fail "exit $status, expected 101"
    grep -q "^tool under test: $tool\$" "$work/out" || fail "the header does not name $tool"
    # The contract ran too: no case ignored, and more than the seven ran.
    grep -q "test result: FAILED\. [0-9]* passed; [0-9]* failed; 0 ignored;" "$work/out" ||
      fail "the contract cases did not run"
    grep -q "^---- hook_check_no_messages_returns_empty ----\$" "$work/out" ||
      fail "no failure report for hook_check_no_messages_returns_empty"
    grep -q "^rerun with --keep-sandboxes" "$work/out" || fail "no hint to keep the home"
    # Exploration ran after the cases, found the fault, and left its replay
    # script (the only thing left, and the user's).
    grep -q "^after the cases, 30 s of exploration" "$work/out" || fail "no word of the exploration"
    grep -q "^exploration broke a promise: hooks exit 0\$" "$work/out" || fail "exploration found nothing"
    replay=$(sed -n 's/^replay script: \([^ ]*\.sh\) .*/\1/p' "$work/out")
    [ -f "$replay" ] || fail "no replay script at '$replay'"
    rm -f "$replay"
    [ -z "$(ls -A "$work/tmp")" ] || fail "left in TMPDIR: $(ls -A "$work/tmp")"

    # Another path to a tool (a link to the same file is another path): its own
    # hook_chain, linked against the suite already compiled. The only object
    # compiled is its path's definition.
    mkdir "$work/other"
    ln -s "$tool" "$work/other/quarv"
    objects() { find "$work/build" -name '*.o' -newer "$1" | grep -v '_quarv_path\.cc\.o$'; }
    touch "$work/before-second"
    HOOK_CHAIN_BUILD_ROOT="$work/build" TMPDIR="$work/tmp" NO_COLOR=1 \
      sh "$script" "$work/other/quarv" --exact no_such_case >"$work/out2" 2>&1
    status=$?
    cat "$work/out2"
    [ "$status" -eq 0 ] || fail "second tool: exit $status, expected 0"
    grep -q "^tool under test: $work/other/quarv\$" "$work/out2" ||
      fail "the second run does not name $work/other/quarv"
    compiled=$(objects "$work/before-second")
    [ -z "$compiled" ] || fail "a new tool path compiled the suite again: $compiled"

    # Back to the first path: nothing to configure, compile or link.
    touch "$work/before-third"
    HOOK_CHAIN_BUILD_ROOT="$work/build" TMPDIR="$work/tmp" NO_COLOR=1 \
      sh "$script" "$tool" --exact no_such_case >"$work/out3" 2>&1
    status=$?
    [ "$status" -eq 0 ] || fail "first tool again: exit $status, expected 0"
    grep -q "^tool under test: $tool\$" "$work/out3" || fail "the third run does not name $tool"
    grep -q "^configuring" "$work/out3" && fail "switching back configured again: $(cat "$work/out3")"
    rebuilt=$(find "$work/build" \( -name '*.o' -o -name hook_chain \) -newer "$work/before-third")
    [ -z "$rebuilt" ] || fail "switching back rebuilt: $rebuilt"
    [ -z "$(ls -A "$work/tmp")" ] || fail "left in TMPDIR: $(ls -A "$work/tmp")"
    ;;
  *) echo "usage: check_script_test.sh refusals | faulty FAULT_QUARV" >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ] && echo "check_script_test $1: passed"
exit "$failures"
