#!/usr/bin/env bash
# Stops the cluster that start.sh started for STATE_DIR and removes its directory.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/common.sh"

state=${1:?usage: stop.sh STATE_DIR}
[ -f "$state/dir" ] || exit 0
dir=$(cat "$state/dir")
case "$dir" in
  /tmp/quorpy-pg.*) ;;
  *) echo "stop.sh: refusing to remove $dir" >&2; exit 1 ;;
esac

if [ -f "$dir/data/postmaster.pid" ] && bindir=$(find_bindir); then
  as_pg "$bindir/pg_ctl" -D "$dir/data" stop -m fast -w -t 20 >/dev/null 2>&1 ||
    as_pg "$bindir/pg_ctl" -D "$dir/data" stop -m immediate -w >/dev/null 2>&1 || true
fi
rm -rf "$dir"
rm -f "$state/dsn" "$state/tcp_dsn" "$state/port" "$state/dir"
