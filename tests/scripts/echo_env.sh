#!/bin/sh
# Echoes what the tool is told by its environment and its stdin.
# The signal masks first, read by the shell itself: while it waits for a
# child of its own (grep, a command substitution), the shell blocks signals,
# and /proc/$$/status would show that mask instead of the one it started with.
while read -r key value; do
  case "$key" in SigBlk: | SigIgn:) masks="$masks$key	$value
" ;; esac
done </proc/$$/status
printf "%s\n" "HOME=$HOME" "USERPROFILE=$USERPROFILE" "QET_HOME=$QET_HOME" "QUARV_SESSION_ID=$QUARV_SESSION_ID" "ARGS=$*"
printf "HOME entries: %s\n" "$(env | grep -c "^HOME=")"
printf "STDIN=%s\n" "$(cat)"
printf "%s" "$masks"
