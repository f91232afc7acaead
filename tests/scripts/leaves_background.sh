#!/bin/sh
# Exits at once but leaves a background process holding its output.
cat >/dev/null
sleep 29.5 &
exit 0
