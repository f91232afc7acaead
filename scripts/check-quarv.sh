#!/bin/sh
# Checks a build of quarv: links a hook_chain for the tool at PATH against the
# suite compiled once in build/default, then runs it with --include-ignored,
# the seven cases and the whole contract. Options after PATH go to hook_chain.
set -eu

usage() {
  cat <<'TEXT'
usage: scripts/check-quarv.sh /path/to/quarv [hook_chain options]

Builds hook_chain for the quarv executable at the given path and runs it:
the seven cases and the contract cases (--include-ignored), unless the
options pass --ignored or --include-ignored themselves, then 30 s of
exploration (--explore 30), unless the options pass --explore themselves. Every option after
the path goes to hook_chain (filters, --keep-sandboxes, --junit FILE, ...;
hook_chain --help lists them).

The suite is compiled once, in build/default (under HOOK_CHAIN_BUILD_ROOT
when set; the same folder scripts/run-suite.sh and scripts/run-tests.sh
build), and each tool path gets its own hook_chain linked against it in
build/default/tools/<checksum of the path>/. The first check from a fresh
tree compiles the suite (a few minutes); a new tool path after that costs a
link (seconds), and an earlier one only a check that nothing changed.
Missing Debian packages are installed first (as root), as
scripts/install-deps.sh does.

Exit status: hook_chain's (0 all passed, 101 a case failed, 2 a bad command
line or a run that could not start), or 2 when the path is not an executable
file.
TEXT
}

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  "") echo "error: no tool path given; usage: scripts/check-quarv.sh /path/to/quarv [hook_chain options]" >&2; exit 2 ;;
esac
tool="$1"
shift
case "$tool" in
  /*) ;;
  *) tool="$PWD/$tool" ;;
esac
if [ ! -e "$tool" ]; then
  echo "error: no file at $tool; give the path of your quarv executable" >&2
  exit 2
fi
if [ -d "$tool" ] || [ ! -x "$tool" ]; then
  echo "error: $tool is not an executable file; give the path of your quarv executable (chmod +x it if it is one)" >&2
  exit 2
fi

cd "$(dirname "$0")/.."
root="${HOOK_CHAIN_BUILD_ROOT:-$PWD/build}"
build="$root/default"

scripts/install-deps.sh
mkdir -p "$build/tools"
# Two checks at once share this build: one configures and builds at a time.
if command -v flock >/dev/null 2>&1; then
  exec 9>"$build/tools/.lock"
  flock 9
fi

# The tool's folder is named after a checksum of its path; on the rare
# checksum shared with another path, the next free suffix.
id=$(printf '%s' "$tool" | cksum | cut -d' ' -f1)
n=0
dir="$build/tools/$id"
while [ -f "$dir/quarv_path.txt" ] && [ "$(cat "$dir/quarv_path.txt")" != "$tool" ]; do
  n=$((n + 1))
  dir="$build/tools/$id-$n"
done
[ $n -eq 0 ] || id="$id-$n"

# A tool whose hook_chain was never linked here is new to the build: write its
# path where CMakeLists.txt finds it and configure again (seconds), which
# adds its target and compiles nothing else.
if [ ! -x "$dir/hook_chain" ]; then
  mkdir -p "$dir"
  printf '%s' "$tool" >"$dir/quarv_path.txt"
  # A fresh build gets the `default` preset's settings (the preset itself
  # names build/default, not HOOK_CHAIN_BUILD_ROOT); an existing one keeps its own.
  settings=""
  [ -f "$build/CMakeCache.txt" ] || settings="-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo"
  echo "configuring $build for $tool"
  # shellcheck disable=SC2086
  if ! cmake -S . -B "$build" $settings >/dev/null; then
    rm -rf "$dir"
    echo "error: configuring $build for $tool failed; see the messages above" >&2
    exit 2
  fi
fi
if [ -f "$build/cases/libhook_chain_cases.a" ]; then
  echo "linking hook_chain for $tool in $dir"
else
  echo "building the suite and hook_chain for $tool in $dir (a few minutes, once per tree)"
fi
if ! cmake --build "$build" --target "hook_chain_tool_$id"; then
  echo "error: the build of hook_chain failed; see the messages above" >&2
  exit 2
fi
exec 9>&-

contract="--include-ignored"
explore="--explore 30"
for arg in "$@"; do
  case "$arg" in
    --ignored|--include-ignored) contract="" ;;
    --explore|--explore=*) explore="" ;;
  esac
done
[ -n "$explore" ] && echo "after the cases, 30 s of exploration (--explore 0 leaves it out, --explore N explores for N s)"
# shellcheck disable=SC2086
exec "$dir/hook_chain" $contract $explore "$@"
