#!/bin/sh
# Says on stderr whether it was given a stdout, then writes to it.
if [ -e /dev/fd/1 ]; then echo "stdout open" >&2; else echo "stdout closed" >&2; fi
echo written
