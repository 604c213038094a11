#!/usr/bin/env bash
# User-space instructions per request of one or more builds of the service, counted by callgrind:
# each build is started on a site holding one file, 1k.bin (1 KiB), warmed up with 5,000 keep-alive
# requests, then counted over N more. Instruction counts do not depend on the machine's load, so
# builds compare exactly.
#   ./bench/instructions_per_request.sh BINARY... (N, CONC, URL_PATH, POST_BODY to tune;
#   URL_PATH=/app/1k.bin counts a small file)
# POST_BODY=file posts that file as JSON to /api/validate_quorp instead of getting URL_PATH.
# Prints one line per build: its path, the requests counted and the instructions per request.
set -euo pipefail
if [ -z "${QUORPY_BENCH_NETNS:-}" ]; then
  exec unshare -n env QUORPY_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
N=${N:-20000}
CONC=${CONC:-32}
URL_PATH=${URL_PATH:-/api/healthz}
post=()
if [ -n "${POST_BODY:-}" ]; then
  URL_PATH=/api/validate_quorp
  post=(-p "$(realpath "$POST_BODY")" -T application/json)
fi
url=http://127.0.0.1:8080$URL_PATH
work=$(mktemp -d /tmp/quorpy-ir.XXXXXX)
head -c 1024 /dev/urandom > "$work/1k.bin"
vpid=
cleanup() { [ -n "$vpid" ] && kill "$vpid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
for bin in "$@"; do
  bin=$(realpath "$bin")
  rm -f "$work"/cg.out*
  (cd "$work" && exec valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" "$bin" \
    2>"$work/vg.log") &
  vpid=$!
  for _ in $(seq 300); do curl -sf -o /dev/null http://127.0.0.1:8080/api/healthz && break; sleep 0.1; done
  ab -q -k -n 5000 -c "$CONC" "${post[@]}" "$url" >/dev/null
  callgrind_control -i on "$vpid" >/dev/null
  done_n=$(ab -q -k -n "$N" -c "$CONC" "${post[@]}" "$url" | awk '/Complete requests/ {print $3}')
  callgrind_control -i off "$vpid" >/dev/null
  callgrind_control -d "$vpid" >/dev/null
  kill "$vpid"
  wait "$vpid" 2>/dev/null || true
  vpid=
  ir=$(cat "$work"/cg.out* | awk '/^totals:/ {s += $2} END {print s}')
  awk -v b="$bin" -v ir="$ir" -v n="$done_n" 'BEGIN { printf "%s  %d requests  %.0f instructions/request\n", b, n, ir / n }'
done
