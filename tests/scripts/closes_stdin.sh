#!/bin/sh
# Closes its input unread and exits.
exec 0<&-
exit 0
