#!/usr/bin/env bash
# User and system CPU time per request of one server core, for ours and the fixed-bytes ceiling,
# alternating so that the shared machine's drift hits both alike.
#   ./bench/cpu_per_request.sh [BUILD_DIR]     (RUNS, DURATION, CORE, WRK_CORES, URL_PATH to tune)
# The site holds index.html ("hello"), 1k.bin, 64k.bin and 1m.bin: URL_PATH=/app/1k.bin measures a
# small file.
# OTHERS="name=/path/to/quorpy ..." adds other builds of the service to each round, to compare
# a change with what it replaces under the same conditions; NGINX=1 adds nginx (one worker, the
# health check answered from its configuration).
# Prints per run: server, requests/s, user and system microseconds per request.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
build=$(cd "$build" && pwd)
if [ -z "${QUORPY_BENCH_NETNS:-}" ]; then
  exec unshare -n env QUORPY_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
RUNS=${RUNS:-3}
DURATION=${DURATION:-4}
CORE=${CORE:-2}
WRK_CORES=${WRK_CORES:-4-7}
URL_PATH=${URL_PATH:-/api/healthz}
tick=$(getconf CLK_TCK)

work=$(mktemp -d /tmp/quorpy-cpu.XXXXXX)
mkdir -p "$work/site"
echo hello > "$work/site/index.html"
head -c 1024 /dev/urandom > "$work/site/1k.bin"
head -c 65536 /dev/urandom > "$work/site/64k.bin"
head -c 1048576 /dev/urandom > "$work/site/1m.bin"
spid=
cleanup() { [ -n "$spid" ] && kill "$spid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

wait_port() {
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$1$URL_PATH" && return; sleep 0.05; done
  echo "server on $1 did not start" >&2; exit 1
}
measure() {  # name port
  read -r u0 s0 < <(awk '{print $14, $15}' "/proc/$spid/stat")
  out=$(taskset -c "$WRK_CORES" wrk -t4 -c256 -d"${DURATION}s" "http://127.0.0.1:$2$URL_PATH")
  read -r u1 s1 < <(awk '{print $14, $15}' "/proc/$spid/stat")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v n="$1" -v r="$reqs" -v d="$DURATION" -v u="$((u1 - u0))" -v s="$((s1 - s0))" -v t="$tick" \
    'BEGIN { printf "%-8s %9.0f req/s  user %5.2f us  sys %5.2f us\n", n, r / d, u / t * 1e6 / r, s / t * 1e6 / r }'
}
run_ours() {  # name binary
  (cd "$work/site" && exec taskset -c "$CORE" "$2" 2>"$work/quorpy.log") &
  spid=$!
  wait_port 8080
  measure "$1" 8080
  kill "$spid"; wait "$spid" 2>/dev/null || true; spid=
}
for _ in $(seq "$RUNS"); do
  run_ours ours "$build/quorpy"
  for o in ${OTHERS:-}; do run_ours "${o%%=*}" "${o#*=}"; done
  (exec taskset -c "$CORE" "$build/bench/fixed_server" 30080 1) &
  spid=$!
  wait_port 30080
  measure ceiling 30080
  kill "$spid"; wait "$spid" 2>/dev/null || true; spid=
  if [ "${NGINX:-}" = 1 ]; then
    cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 4294967295;
  keepalive_timeout 3600s;
  server {
    listen 18080 reuseport backlog=4096;
    root $work/site;
    location = /api/healthz { default_type text/plain; return 200 "OK"; }
  }
}
CONF
    (exec taskset -c "$CORE" nginx -c "$work/nginx.conf" -p "$work" 2>/dev/null) &
    master=$!
    wait_port 18080
    spid=$(cat /proc/"$master"/task/*/children | awk '{print $1}')
    measure nginx 18080
    kill "$master"; wait "$master" 2>/dev/null || true; spid=
  fi
done
