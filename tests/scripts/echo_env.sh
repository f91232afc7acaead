#!/bin/sh
# Echoes what the tool is told by its environment and its stdin.
printf "%s\n" "HOME=$HOME" "USERPROFILE=$USERPROFILE" "QET_HOME=$QET_HOME" "QUARV_SESSION_ID=$QUARV_SESSION_ID" "ARGS=$*"
printf "HOME entries: %s\n" "$(env | grep -c "^HOME=")"
printf "STDIN=%s\n" "$(cat)"
# The signal state of this very process, read after the shell's own commands
# have finished: the shell blocks every signal while it starts a command, so
# a reader it forked could catch it mid-start. The shell puts its mask back
# after each command, so what the driver handed over still shows here.
exec grep -E "^Sig(Blk|Ign):" /proc/self/status
