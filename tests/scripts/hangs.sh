#!/bin/sh
# Never exits on its own.
exec sleep 30
