#!/bin/sh
# Builds and runs all of the project's own tests (GoogleTest under CTest).
#   scripts/run-tests.sh            the default build, all tests but the long ones
#   scripts/run-tests.sh --all      ... including the long ones, but not the soak
#   scripts/run-tests.sh --soak     ... and the ten-minute exploration of the stand-in
#   scripts/run-tests.sh --preset asan|tsan [--all]   under a sanitizer build
#   scripts/run-tests.sh --preset portable [--all]    with the portable POSIX fallbacks
#   scripts/run-tests.sh --preset windows             cross-built for Windows, run under Wine
set -eu
cd "$(dirname "$0")/.."
preset=default
label_args="-LE long"
while [ $# -gt 0 ]; do
  case "$1" in
    --all) label_args="-LE soak" ;;
    --soak) label_args="" ;;
    --preset)
      [ $# -ge 2 ] || { echo "--preset needs a name: default, asan, tsan, portable or windows" >&2; exit 2; }
      preset="$2"; shift ;;
    -h|--help)
      sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
      echo "Installs what the build needs first (Debian packages; for windows, the"
      echo "cross-built libraries), builds every target, then runs the tests under CTest."
      exit 0 ;;
    *) echo "unknown argument '$1'; use --all or --soak, and/or --preset default|asan|tsan|portable|windows" >&2; exit 2 ;;
  esac
  shift
done
if [ "$preset" = windows ]; then
  # Under Wine every process start is slow and heavy concurrency can make
  # CreateProcess fail inside Wine itself, so the long load tests stay out.
  label_args="-LE long"
  scripts/windows-deps.sh build/windows-deps
  # One Wine prefix for the whole run, created here (20 s or more the first
  # time) rather than by whichever test starts first.
  WINEPREFIX="$PWD/build/wine-prefix"
  WINEDEBUG=-all
  # Wine maps Windows file names onto Unix ones through the Unix locale's
  # character set, and its server keeps the locale it started with: a UTF-8
  # one from the start, or non-ASCII names cannot be created at all
  # (docs/platforms.md).
  LANG=C.UTF-8
  LC_ALL=C.UTF-8
  export WINEPREFIX WINEDEBUG LANG LC_ALL
  [ -f "$WINEPREFIX/system.reg" ] || wine wineboot -i >/dev/null 2>&1
else
  scripts/install-deps.sh
fi
echo "configuring build/$preset"
cmake --preset "$preset" >/dev/null
echo "building everything in build/$preset (several minutes the first time)"
cmake --build --preset "$preset"
echo "running the tests"
status=0
# shellcheck disable=SC2086
ctest --preset "$preset" $label_args || status=$?
if [ "$preset" = windows ]; then
  # Stop the prefix's wineserver and its services, which outlive the tests.
  "$(command -v wineserver || echo /usr/lib/wine/wineserver)" -k 2>/dev/null || true
fi
exit $status
