#!/bin/sh
# Exits with the code given as its first argument.
cat >/dev/null
exit "$1"
