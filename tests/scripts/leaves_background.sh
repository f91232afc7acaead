#!/bin/sh
# Exits at once but leaves a background process holding its output.
cat >/dev/null
sleep 30 &
exit 0
