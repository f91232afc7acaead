#!/bin/sh
# Waits before reading its input: it only sees end of file if no sibling holds our pipe.
sleep 0.2
cat >/dev/null
