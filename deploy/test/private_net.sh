#!/bin/sh
# Runs a command as root in a network namespace of its own with loopback up; without root it runs
# the command where it is (the tests then skip themselves).
if [ "$(id -u)" -ne 0 ]; then
  exec "$@"
fi
exec unshare -n sh -c 'ip link set lo up && QUORPY_PRIVATE_NET=1 exec "$@"' private_net "$@"
