#!/bin/sh
# Writes 8 MiB to stdout and stderr at the same time, then reads its input.
head -c 8388608 /dev/zero >&2 &
head -c 8388608 /dev/zero
wait
cat >/dev/null
