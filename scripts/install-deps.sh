#!/bin/sh
# Installs the Debian packages the build, the tests and the benchmark need.
# As root it runs apt-get itself; otherwise it prints the one line to run.
set -eu

# sqlite3, the command: replay scripts plant spool rows with it, and a test
# runs one.
packages="cmake ninja-build g++ libsqlite3-dev sqlite3 nlohmann-json3-dev libpugixml-dev libgtest-dev"
if [ "${1:-}" = "--bench" ]; then
  packages="$packages hyperfine gnuplot-nox time"
fi

# Elsewhere than Debian (macOS, the BSDs) the packages have other names and
# installers: docs/platforms.md lists them, and the build says what it misses.
if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "not a Debian system: install CMake, Ninja, SQLite, nlohmann/json, pugixml and GoogleTest yourself (docs/platforms.md)" >&2
  exit 0
fi

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing Debian packages (a minute or two):$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
else
  echo "missing Debian packages; run: sudo apt-get install -y$missing" >&2
  exit 1
fi
