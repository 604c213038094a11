#!/usr/bin/env bash
# Side-by-side benchmark of the service against nginx on the same cores, in one run.
#   ./bench/run.sh            (QUICK=1 for shorter runs; RUNS, DURATION, CONNS to tune)
# For quick looks at one thing: ROUTES="health file-64k" limits the routes, CORESETS="4" the core
# counts (1 and the many-core figure by default), NOMEM=1 skips the memory and microbenchmark parts.
# Prints one table (route, our req/s, nginx req/s, ratio, our p99, nginx p99) for 1 server core and
# for 4 (or all but the load generator's cores), then pipelining, idle-connection memory and the
# memory used while a 100 MB body is posted, then the microbenchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh --bench

# Everything runs in a network namespace of its own, so port 8080 is ours whatever else runs here.
if [ -z "${QUORPY_BENCH_NETNS:-}" ] && command -v unshare >/dev/null && unshare --net true 2>/dev/null; then
  exec unshare --net env QUORPY_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

RUNS=${RUNS:-3}
DURATION=${DURATION:-5}
CONNS=${CONNS:-256}
if [ "${QUICK:-}" = 1 ]; then RUNS=1; DURATION=3; fi

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-release quorpy json_bench mime_bench router_bench http_bench >/dev/null

work=$(mktemp -d /tmp/quorpy-bench.XXXXXX)
chmod 755 "$work"
cleanup() {
  [ -n "${qpid:-}" ] && kill "$qpid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.3
  rm -rf "$work"
}
trap cleanup EXIT

# The site: the same files under /app/ for both servers.
site=$work/site
mkdir -p "$site/app/dir"
head -c 1024 /dev/urandom > "$site/app/1k.bin"
head -c 65536 /dev/urandom > "$site/app/64k.bin"
head -c 1048576 /dev/urandom > "$site/app/1m.bin"
for i in $(seq -w 1 200); do echo "entry $i" > "$site/app/dir/file-$i.txt"; done
chmod -R a+rX "$work"

ncores=$(nproc)
# The load generator gets the last cores; the servers the first ones.
if [ "$ncores" -ge 8 ]; then wrk_cores="$((ncores - 4))-$((ncores - 1))"; wrk_threads=4; many=4
elif [ "$ncores" -ge 3 ]; then wrk_cores="$((ncores - 1))"; wrk_threads=1; many=$((ncores - 1))
else wrk_cores=1; wrk_threads=1; many=1; fi

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"body":"I had a kerfuffle with my sharbert about the fornax, but all is well now, thanks to the nice folks here!"}'
wrk.headers["Content-Type"] = "application/json"
LUA
cat > "$work/pipeline.lua" <<'LUA'
init = function(args)
  local r = {}
  for i = 1, 16 do r[i] = wrk.format("GET", "/api/healthz") end
  req = table.concat(r)
end
request = function() return req end
LUA

start_quorpy() {  # cores
  (cd "$site/app" && exec taskset -c "$1" "$root/build-release/quorpy" 2>"$work/quorpy.log") &
  qpid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:8080/api/healthz && return; sleep 0.05; done
  echo "quorpy did not start" >&2; exit 1
}
stop_quorpy() { kill "$qpid"; wait "$qpid" 2>/dev/null || true; qpid=; }

start_nginx() {  # workers cores
  cat > "$work/nginx.conf" <<CONF
worker_processes $1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon on;
events { worker_connections 16384; }
worker_rlimit_nofile 65536;
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 4294967295;
  keepalive_timeout 3600s;
  default_type application/octet-stream;
  server {
    listen 18080 reuseport backlog=4096;
    root $site;
    location = /api/healthz { default_type text/plain; return 200 "OK"; }
    location /app/dir/ { autoindex on; }
  }
}
CONF
  taskset -c "$2" nginx -c "$work/nginx.conf" -p "$work"
  for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:18080/api/healthz && return; sleep 0.05; done
  echo "nginx did not start" >&2; exit 1
}
stop_nginx() { kill "$(cat "$work/nginx.pid")"; sleep 0.5; }

# wrk once: prints "req/s p99_ms"
wrk_once() {  # url [script]
  local args=(-t"$wrk_threads" -c"$CONNS" -d"${DURATION}s" --latency)
  [ -n "${2:-}" ] && args+=(-s "$2")
  taskset -c "$wrk_cores" wrk "${args[@]}" "$1" 2>/dev/null | awk '
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ && !p99 { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 } p99 = v }
    END { printf "%.0f %.2f\n", rps, p99 }'
}
median_run() {  # url [script] -> "rps p99" (median by rps)
  local i out=()
  for i in $(seq "$RUNS"); do out+=("$(wrk_once "$@")"); done
  printf '%s\n' "${out[@]}" | sort -n | awk '{ a[NR] = $0 } END { print a[int((NR + 1) / 2)] }'
}

declare -A ours theirs
routes=("health:/api/healthz" "validate:/api/validate_quorp" "file-1k:/app/1k.bin" "file-64k:/app/64k.bin" "file-1m:/app/1m.bin" "listing:/app/dir/" "pipeline:/")
if [ -n "${ROUTES:-}" ]; then
  picked=()
  for r in "${routes[@]}"; do [[ " $ROUTES " == *" ${r%%:*} "* ]] && picked+=("$r"); done
  routes=("${picked[@]}")
fi
coresets=(1 "$many")
[ -n "${CORESETS:-}" ] && read -ra coresets <<<"$CORESETS"

script_for() {  # route name
  case "$1" in validate) echo "$work/post.lua" ;; pipeline) echo "$work/pipeline.lua" ;; *) echo "" ;; esac
}
for cores in "${coresets[@]}"; do
  cpuset="0-$((cores - 1))"
  start_quorpy "$cpuset"
  for r in "${routes[@]}"; do
    name=${r%%:*}; path=${r#*:}
    ours[$cores,$name]=$(median_run "http://127.0.0.1:8080$path" "$(script_for "$name")")
  done
  stop_quorpy
  start_nginx "$cores" "$cpuset"
  for r in "${routes[@]}"; do
    name=${r%%:*}; path=${r#*:}
    [ "$name" = validate ] && continue  # compared with our own health check
    theirs[$cores,$name]=$(median_run "http://127.0.0.1:18080$path" "$(script_for "$name")")
  done
  stop_nginx
done

echo
echo "Server cores: 1 and $many; load generator: wrk on cores $wrk_cores, $CONNS connections, ${DURATION}s x $RUNS runs (median)"
printf '%-22s %12s %12s %7s %10s %10s\n' route "ours req/s" "nginx req/s" ratio "ours p99" "nginx p99"
for cores in "${coresets[@]}"; do
  for r in "${routes[@]}"; do
    name=${r%%:*}
    read -r orps op99 <<<"${ours[$cores,$name]}"
    read -r nrps np99 <<<"${theirs[$cores,$name]:-0 0}"
    label="$name ($cores core)"
    [ "$name" = validate ] && label="validate vs our health ($cores core)" && read -r nrps np99 <<<"${ours[$cores,health]}"
    [ "$name" = pipeline ] && label="health x16 pipelined ($cores core)"
    ratio=$(awk -v a="$orps" -v b="$nrps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    printf '%-22s %12s %12s %7s %8sms %8sms\n' "$label" "$orps" "$nrps" "$ratio" "$op99" "$np99"
  done
done
if [ -n "${ours[1,health]:-}" ] && [ -n "${ours[$many,health]:-}" ]; then
  read -r h1 _ <<<"${ours[1,health]}"; read -r hm _ <<<"${ours[$many,health]}"
  echo "health scaling $many cores / 1 core: $(awk -v a="$hm" -v b="$h1" 'BEGIN { printf "%.2fx", a / b }')"
fi
[ "${NOMEM:-}" = 1 ] && exit 0

# Memory per idle keep-alive connection, and while a 100 MB body is posted.
rss_kb() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }
rss_tree_kb() { local t=0 p; for p in "$@"; do t=$((t + $(rss_kb "$p"))); done; echo "$t"; }
start_quorpy "0-$((many - 1))"
ours_idle=$(python3 bench/idle_conns.py 8080 10000 "$qpid")
ours_body=$(python3 bench/big_body.py 8080 "$qpid")
stop_quorpy
start_nginx "$many" "0-$((many - 1))"
npids=$(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ',' | sed 's/,$//')
theirs_idle=$(python3 bench/idle_conns.py 18080 10000 "$npids")
stop_nginx
echo
echo "idle keep-alive connections (10000): ours $ours_idle; nginx $theirs_idle"
echo "100 MB validation body: $ours_body"

echo
echo "Microbenchmarks (ns per operation):"
for b in http_bench router_bench json_bench mime_bench; do
  taskset -c 0 "build-release/bench/$b" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(BM_|-|Benchmark)' || true
done
