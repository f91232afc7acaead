#!/bin/sh
# Builds hook_chain against the bundled stand-in quarv and runs it.
# Arguments are passed to hook_chain (filters, --test-threads, ...).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default -DQUARV_BIN="$PWD/build/default/standin/quarv" >/dev/null
cmake --build --preset default --target hook_chain quarv
exec build/default/hook_chain "$@"
