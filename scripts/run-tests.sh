#!/bin/sh
# Builds and runs all of the project's own tests (GoogleTest under CTest).
#   scripts/run-tests.sh            the default build, all tests but the long ones
#   scripts/run-tests.sh --all      ... including the long ones
tsan [--all]   under a sanitizer build|tsan [--all]   under a sanitizer build
set -eu
cd "$(dirname "$0")/.."
preset=default
label_args="-LE long"
while [ $# -gt 0 ]; do
  case "$1" in
    --all) label_args="" ;;
    --preset)
      [ $# -ge 2 ] || { echo "--preset needs a name: default, asan, tsan or portable" >&2; exit 2; }
      preset="$2"; shift ;;
    *) echo "unknown argument '$1'; use --all and/or --preset default|asan|tsan|portable" >&2; exit 2 ;;
  esac
  shift
done
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# shellcheck disable=SC2086
ctest --preset "$preset" $label_args
