#!/usr/bin/env bash
# Starts a throwaway PostgreSQL cluster for the database tests and writes into STATE_DIR how to
# reach it:
#   dsn      connection string over the unix socket (no password needed)
#   tcp_dsn  connection string over loopback TCP, with the password (TCP needs one)
#   port     the loopback TCP port
#   dir      the cluster's temporary directory, which stop.sh removes
# The cluster lives in a new directory under /tmp and runs as the postgres user when started by
# root, since the server refuses to run as root.
set -euo pipefail

state=${1:?usage: start.sh STATE_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

if ! bindir=$(find_bindir); then
  echo "start.sh: the PostgreSQL server programs (initdb, pg_ctl) are not installed; install the" \
       "postgresql package (scripts/deps.sh does) or set PG_BINDIR" >&2
  exit 1
fi

# A cluster left behind by an interrupted run.
if [ -f "$state/dir" ]; then
  bash "$here/stop.sh" "$state" || true
fi
mkdir -p "$state"
rm -f "$state/dsn" "$state/tcp_dsn" "$state/port" "$state/dir"

dir=$(mktemp -d /tmp/quorpy-pg.XXXXXX)
[ "$(id -u)" != 0 ] || chown postgres:postgres "$dir"
started=0
on_exit() {
  local rc=$?
  if [ "$rc" != 0 ]; then
    [ -f "$dir/server.log" ] && tail -n 20 "$dir/server.log" >&2
    if [ "$started" = 1 ]; then
      as_pg "$bindir/pg_ctl" -D "$dir/data" stop -m immediate >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
  fi
}
trap on_exit EXIT

password=quorpy-test-pw
printf '%s\n' "$password" >"$dir/pwfile"
[ "$(id -u)" != 0 ] || chown postgres:postgres "$dir/pwfile"
if ! as_pg "$bindir/initdb" -D "$dir/data" -U postgres --pwfile="$dir/pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C -N >"$dir/initdb.log" 2>&1; then
  cat "$dir/initdb.log" >&2
  exit 1
fi
rm -f "$dir/pwfile"

# Any free port will do; try a few at random until the server binds one.
for _ in $(seq 1 20); do
  port=$((20000 + RANDOM % 12000))  # below the ephemeral range
  opts="-c port=$port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$dir"
  opts+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200"
  : >"$dir/server.log"
  [ "$(id -u)" != 0 ] || chown postgres:postgres "$dir/server.log"
  if as_pg "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$opts" start >/dev/null 2>&1; then
    started=1
    break
  fi
  if ! grep -q "could not bind\|Address already in use" "$dir/server.log"; then
    echo "start.sh: the server did not start" >&2
    exit 1
  fi
done
if [ "$started" != 1 ]; then
  echo "start.sh: found no free port" >&2
  exit 1
fi

echo "host=$dir port=$port user=postgres dbname=postgres" >"$state/dsn"
echo "host=127.0.0.1 port=$port user=postgres password=$password dbname=postgres" >"$state/tcp_dsn"
echo "$port" >"$state/port"
echo "$dir" >"$state/dir"
echo "PostgreSQL $("$bindir/postgres" --version | awk '{print $NF}') on port $port, socket in $dir"
