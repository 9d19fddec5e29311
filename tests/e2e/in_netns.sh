#!/bin/sh
# Runs a command in a private network namespace whose loopback is up, so it can own port 9000.
set -e
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
