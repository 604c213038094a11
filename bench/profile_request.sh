#!/usr/bin/env bash
# Where the user-space instructions of one request go: the functions that spend the most of them,
# each as instructions per request (its own, not those of what it calls), counted by callgrind as
# bench/instructions_per_request.sh counts the total, with the same site and requests (its client,
# bench/fixed_requests.py), after a warm-up of 5,000 of them.
#   ./bench/profile_request.sh BINARY   (N, CONC, URL_PATH, POST_BODY as there; TOP lines, 30)
# OUT=file keeps the callgrind output for callgrind_annotate (a build with debug information, such
# as the check preset's, annotates by source line).
set -euo pipefail
if [ -z "${QUORPY_BENCH_NETNS:-}" ]; then
  exec unshare -n env QUORPY_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
N=${N:-20000}
CONC=${CONC:-32}
TOP=${TOP:-30}
URL_PATH=${URL_PATH:-/api/healthz}
body=
header=()
if [ -n "${POST_BODY:-}" ]; then
  URL_PATH=/api/validate_quorp
  body=$(realpath "$POST_BODY")
  header=("Content-Type: application/json")
fi
here=$(dirname "$(realpath "$0")")
send() { BODY_FILE=$body python3 "$here/fixed_requests.py" 8080 "$1" "$CONC" "$URL_PATH" "${header[@]}" >/dev/null; }
bin=$(realpath "$1")
work=$(mktemp -d /tmp/quorpy-profile.XXXXXX)
head -c 1024 /dev/urandom > "$work/1k.bin"
vpid=
cleanup() { [ -n "$vpid" ] && kill "$vpid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
(cd "$work" && exec valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" "$bin" \
  2>"$work/vg.log") &
vpid=$!
for _ in $(seq 300); do curl -sf -o /dev/null http://127.0.0.1:8080/api/healthz && break; sleep 0.1; done
send 5000
callgrind_control -i on "$vpid" >/dev/null
send "$N"
done_n=$N
callgrind_control -i off "$vpid" >/dev/null
callgrind_control -d "$vpid" >/dev/null
kill "$vpid"
wait "$vpid" 2>/dev/null || true
vpid=
# The dump taken while counting is the file that holds the requests' instructions.
dump=$(ls "$work"/cg.out.* | head -1)
[ -n "${OUT:-}" ] && cp "$dump" "$OUT"
total=$(awk '/^totals:/ {print $2}' "$dump")
awk -v ir="$total" -v n="$done_n" 'BEGIN { printf "%d requests  %.0f instructions/request\n", n, ir / n }'
callgrind_annotate --threshold=100 "$dump" 2>/dev/null | sed -n '/file:function/,$p' | sed 1,2d |
  awk -v n="$done_n" -v top="$TOP" 'NF >= 3 && c < top {
    ir = $1; gsub(",", "", ir); name = $0; sub(/^ *[0-9,]+ +\([^)]*\) +/, "", name); sub(/ \[.*$/, "", name)
    printf "%8.0f  %s\n", ir / n, substr(name, 1, 110); c++ }'
