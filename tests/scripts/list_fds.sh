#!/bin/sh
# Lists its open descriptors (ls itself opens the directory as 3).
cat >/dev/null
exec ls /proc/self/fd
