#!/bin/sh
# Echoes what the tool is told by its environment and its stdin.
printf "%s\n" "HOME=$HOME" "USERPROFILE=$USERPROFILE" "QET_HOME=$QET_HOME" "QUARV_SESSION_ID=$QUARV_SESSION_ID" "ARGS=$*"
printf "HOME entries: %s\n" "$(env | grep -c "^HOME=")"
printf "STDIN=%s\n" "$(cat)"
grep -E "^Sig(Blk|Ign):" /proc/$$/status
