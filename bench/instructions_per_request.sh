#!/usr/bin/env bash
# User-space instructions per request of builds of the service and of the servers it is compared
# with, counted by callgrind. Instruction counts do not depend on the machine's load, so servers
# compare exactly.
#   ./bench/instructions_per_request.sh SERVER...   (N, CONC, URL_PATH, POST_BODY, REVALIDATE to tune)
# SERVER is a binary of the service, or nginx or h2o (the Debian packages, one worker), or
# ceiling=FIXED_SERVER (bench/fixed_server.cpp; CEILING_BODY=1024 makes it answer a 1 KiB body).
# Each is started on a site holding one file, /app/1k.bin (1 KiB), on one core, under callgrind
# (children traced), and sent N keep-alive requests over CONC connections; then again with 2N. The
# count is the difference of the two runs over N, so start-up and shut-down cancel out.
# The client, bench/fixed_requests.py, sends what wrk sends: the request line and Host, no other
# header. URL_PATH=/app/1k.bin counts the small file; REVALIDATE=1 asks for URL_PATH with the
# server's own validator (its ETag, else its Last-Modified) and counts the 304s; POST_BODY=file
# posts that file as JSON to /api/validate_quorp instead (the service alone serves it). nginx and
# h2o answer /api/healthz with "OK" from their configuration, as bench/run.sh sets them up.
# Prints one line per server: its path or name, the requests counted and the instructions per request.
set -euo pipefail
if [ -z "${QUORPY_BENCH_NETNS:-}" ]; then
  exec unshare -n env QUORPY_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
N=${N:-20000}
CONC=${CONC:-32}
CORE=${CORE:-0}
URL_PATH=${URL_PATH:-/api/healthz}
body=
if [ -n "${POST_BODY:-}" ]; then
  URL_PATH=/api/validate_quorp
  body=$(realpath "$POST_BODY")
fi
work=$(mktemp -d /tmp/quorpy-ir.XXXXXX)
chmod 755 "$work"
mkdir -p "$work/site/app"
head -c 1024 /dev/urandom > "$work/site/app/1k.bin"
chmod -R a+rX "$work/site"
vpid=
cleanup() { [ -n "$vpid" ] && kill "$vpid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

cat > "$work/nginx.conf" <<CONF
master_process off;
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 4294967295;
  keepalive_timeout 3600s;
  default_type application/octet-stream;
  server {
    listen 8080;
    root $work/site;
    location = /api/healthz { default_type text/plain; return 200 "OK"; }
  }
}
CONF
# user: root, or it changes user and callgrind cannot write its counts at exit.
cat > "$work/h2o.conf" <<CONF
num-threads: 1
user: root
listen:
  port: 8080
  host: 127.0.0.1
pid-file: $work/h2o.pid
error-log: $work/h2o-error.log
hosts:
  default:
    paths:
      /api/healthz:
        mruby.handler: |
          Proc.new do |env|
            [200, {"content-type" => "text/plain"}, ["OK"]]
          end
      /:
        file.dir: $work/site
CONF

start() {  # server: runs it under callgrind in the background, its pid in vpid
  local cmd
  case "$1" in
    nginx) cmd=(nginx -c "$work/nginx.conf" -p "$work") ;;
    h2o) cmd=(h2o -c "$work/h2o.conf") ;;
    ceiling=*) cmd=("$(realpath "${1#ceiling=}")" 8080 1 ${CEILING_BODY:+"$CEILING_BODY"}) ;;
    *) cmd=("$(realpath "$1")") ;;
  esac
  (cd "$work/site/app" && exec taskset -c "$CORE" valgrind --tool=callgrind --trace-children=yes \
    --callgrind-out-file="$work/cg.out.%p" "${cmd[@]}" 2>"$work/vg.log") &
  vpid=$!
  for _ in $(seq 600); do curl -sf -o /dev/null http://127.0.0.1:8080/api/healthz && return; sleep 0.1; done
  echo "$1 did not start under callgrind:" >&2
  cat "$work/vg.log" >&2
  exit 1
}
stop() {
  kill -TERM "$vpid"
  wait "$vpid" 2>/dev/null || true
  vpid=
}
# The validator that server gives the file, as a request header.
validator() {
  curl -sf -o /dev/null -D - "http://127.0.0.1:8080$URL_PATH" | tr -d '\r' | awk -F': ' '
    tolower($1) == "etag" { etag = $2 }
    tolower($1) == "last-modified" { lm = $2 }
    END { if (etag != "") print "If-None-Match: " etag; else if (lm != "") print "If-Modified-Since: " lm }'
}
count() {  # server requests -> the instructions of one run, on stderr the answers by status
  rm -f "$work"/cg.out.*
  start "$1"
  local header=()
  if [ "${REVALIDATE:-}" = 1 ]; then
    header=("$(validator)")
    [ -n "${header[0]}" ] || { echo "$1 gives $URL_PATH no validator" >&2; exit 1; }
  fi
  BODY_FILE=$body python3 "$here/fixed_requests.py" 8080 "$2" "$CONC" "$URL_PATH" "${header[@]}" >&2
  stop
  cat "$work"/cg.out.* | awk '/^totals:/ {s += $2} END {printf "%.0f\n", s}'
}
for srv in "$@"; do
  name=$srv
  case "$srv" in nginx | h2o | ceiling=*) ;; *) name=$(realpath "$srv") ;; esac
  one=$(count "$srv" "$N" 2>"$work/status1")
  two=$(count "$srv" "$((2 * N))" 2>"$work/status2")
  # Every answer must be the one asked for: 304s when revalidating, 200s otherwise.
  want=200; [ "${REVALIDATE:-}" = 1 ] && want=304
  for f in status1 status2; do
    if ! grep -qx "$want:[0-9]*" "$work/$f"; then
      echo "$name: answers $(cat "$work/$f"), not all $want" >&2
      exit 1
    fi
  done
  awk -v b="$name" -v a="$one" -v c="$two" -v n="$N" \
    'BEGIN { printf "%s  %d requests  %.0f instructions/request\n", b, n, (c - a) / n }'
done
