#!/bin/sh
# Builds hook_chain against the bundled stand-in quarv and runs it.
# Arguments are passed to hook_chain (filters, --test-threads, ...).
set -eu
case "${1:-}" in
  -h|--help)
    cat <<'TEXT'
usage: scripts/run-suite.sh [hook_chain options]

Builds hook_chain against the bundled stand-in quarv in build/default and
runs it; every option goes to hook_chain (build/default/hook_chain --help
lists them once built). Installs the Debian packages the build needs first
(as root; otherwise prints the apt-get line). To check your own build of
quarv, use scripts/check-quarv.sh /path/to/quarv.
TEXT
    exit 0 ;;
esac
cd "$(dirname "$0")/.."
scripts/install-deps.sh
echo "configuring build/default for the bundled stand-in"
cmake --preset default -DQUARV_BIN="$PWD/build/default/standin/quarv" >/dev/null
echo "building hook_chain and the stand-in (a few minutes the first time)"
cmake --build --preset default --target hook_chain quarv
exec build/default/hook_chain "$@"
