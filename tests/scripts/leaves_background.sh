#!/bin/sh
# Exits at once but leaves a background process holding its output; it
# sleeps for the seconds given as its second argument.
cat >/dev/null
sleep "$2" &
exit 0
