#!/bin/sh
# Checks a build of quarv: builds hook_chain for the tool at PATH in a build
# folder of its own (one per tool path), then runs it with --include-ignored,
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

Each tool path gets its own build folder, build/check-<checksum of the path>
(under HOOK_CHAIN_BUILD_ROOT when set), so switching between tools does not
rebuild. The first build takes a few minutes; later ones only check that
nothing changed. Missing Debian packages are installed first (as root), as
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
build="$root/check-$(printf '%s' "$tool" | cksum | cut -d' ' -f1)"

scripts/install-deps.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "configuring $build for $tool"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOOK_CHAIN_TESTS=OFF \
        -DQUARV_BIN="$tool" >/dev/null
fi
echo "building hook_chain in $build (a few minutes the first time)"
if ! cmake --build "$build" --target hook_chain; then
  echo "error: the build of hook_chain failed; see the messages above" >&2
  exit 2
fi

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
exec "$build/hook_chain" $contract $explore "$@"
