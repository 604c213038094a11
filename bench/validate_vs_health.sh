#!/usr/bin/env bash
# The validation route against the health check on one server core: req/s and the server's user and
# system CPU time per request (from /proc/PID/stat around each run), twice each, alternating.
#   ./bench/validate_vs_health.sh [BINARY]   (default build/quorpy of the release preset)
# SERVER_CORE (10) and WRK_CORES (11-14) choose the cores, DURATION (4) the seconds per run;
# PERF=file also records a call graph of the validation route into file.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/quorpy}")

# A network namespace of its own, so port 8080 is ours whatever else runs here.
if [ -z "${QUORPY_BENCH_NETNS:-}" ]; then
  exec unshare --net env QUORPY_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

score=${SERVER_CORE:-10}
wcores=${WRK_CORES:-11-14}
dur=${DURATION:-4}
work=$(mktemp -d /tmp/quorpy-validate.XXXXXX)
cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"body":"I had a kerfuffle with my sharbert about the fornax, but all is well now, thanks to the nice folks here!"}'
wrk.headers["Content-Type"] = "application/json"
LUA

(cd "$work" && exec taskset -c "$score" "$bin" 2>"$work/log") &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  sleep 0.5
  kill -9 "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8080/api/healthz && break; sleep 0.1; done

tck=$(getconf CLK_TCK)
run() {  # name, wrk arguments
  local name=$1
  shift
  taskset -c "$wcores" wrk -t4 -c256 -d1s "$@" >/dev/null 2>&1  # warm-up
  read -r u0 s0 < <(awk '{print $14, $15}' "/proc/$pid/stat")
  out=$(taskset -c "$wcores" wrk -t4 -c256 -d"${dur}s" "$@" 2>/dev/null)
  read -r u1 s1 < <(awk '{print $14, $15}' "/proc/$pid/stat")
  n=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  awk -v n="$n" -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v t="$tck" -v r="$rps" -v nm="$name" \
    'BEGIN { printf "%-9s req/s %9.0f  user %.3f us  sys %.3f us  per request (%d requests)\n", nm, r, u / t * 1e6 / n, s / t * 1e6 / n, n }'
}
for _ in 1 2; do
  run health http://127.0.0.1:8080/api/healthz
  run validate -s "$work/post.lua" http://127.0.0.1:8080/api/validate_quorp
done
if [ -n "${PERF:-}" ]; then
  taskset -c "$wcores" wrk -t4 -c256 -d6s -s "$work/post.lua" http://127.0.0.1:8080/api/validate_quorp >/dev/null 2>&1 &
  sleep 1
  perf record -g -p "$pid" -o "$PERF" -- sleep 4 >/dev/null 2>&1
  wait
fi
