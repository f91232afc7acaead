#!/bin/sh
# Echoes what the tool is told by its environment and its stdin.
printf "%s\n" "HOME=$HOME" "USERPROFILE=$USERPROFILE" "QET_HOME=$QET_HOME" "QUARV_SESSION_ID=$QUARV_SESSION_ID" "ARGS=$*"
printf "HOME entries: %s\n" "$(env | grep -c "^HOME=")"
printf "STDIN=%s\n" "$(cat)"
# grep reads its own status, which it inherited from this shell at exec: read
# from the shell while it waits for a child, the mask could be the one the
# shell blocks around its wait.
exec grep -E "^Sig(Blk|Ign):" /proc/self/status
