#!/bin/sh
# Prints bytes that are not UTF-8 on both streams.
cat >/dev/null
printf 'a\377b\342\202c'
printf '\300\257' >&2
