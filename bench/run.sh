#!/usr/bin/env bash
# Side-by-side benchmark of the service against nginx and h2o on the same cores, in one run, with
# a fixed-bytes server as the ceiling of what the machine allows.
#   ./bench/run.sh            (QUICK=1 for shorter runs; RUNS, DURATION, CONNS to tune)
# For quick looks at one thing: ROUTES="health file-64k" limits the routes, CORESETS="4" the core
# counts (1 and the many-core figure by default), NOMEM=1 skips the memory and microbenchmark parts,
# NOSYSCALLS=1 the system-call counts; HARDENING=OFF measures a build without the hardening flags
# that the release build ships with (to compare the two). ROUTES=fairness NOSYSCALLS=1 NOMEM=1 runs the fairness rows
# alone (FLOOD_CONNS flooders, 1000 by default, for DURATION seconds). PIPE=0 skips the pipelined
# rows (PIPE_CORESETS="1 4 8" their core counts), INSTR=0 the instructions per request (INSTR_N
# requests, 5000 by default); with ROUTES set they run only when it names "pipelined" and "instructions".
# Prints one table (route; req/s of ours, nginx and h2o; our ratios to both; p99s) for 1 server core
# and for 4 (or all but the load generator's cores) with pipelining and the ceiling rows, the health
# check with the access log on and with the metrics listener on against ours with both off, and a
# prober's latency on 2 cores while connections flood without reading their answers, then the
# health check and the 1 KiB file pipelined 16 deep on 1, 4 and 8 cores with their scaling against
# the ceiling's, system calls per request, instructions per request of every server (callgrind),
# idle-connection memory and the memory used while a 100 MB body is posted, then the microbenchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh --bench

# The machine's TCP memory limits, which flood_probe watches; a new network namespace hides them.
export QUORPY_TCP_MEM=${QUORPY_TCP_MEM:-$(cat /proc/sys/net/ipv4/tcp_mem 2>/dev/null || true)}

# Everything runs in a network namespace of its own, so port 8080 is ours whatever else runs here.
if [ -z "${QUORPY_BENCH_NETNS:-}" ] && command -v unshare >/dev/null && unshare --net true 2>/dev/null; then
  exec unshare --net env QUORPY_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

# The flood of the fairness rows holds a thousand connections open in each process; the servers
# get whatever the hard limit allows.
ulimit -n "$(ulimit -Hn)"

RUNS=${RUNS:-3}
DURATION=${DURATION:-5}
CONNS=${CONNS:-256}
FLOOD_CONNS=${FLOOD_CONNS:-1000}
if [ "${QUICK:-}" = 1 ]; then RUNS=1; DURATION=3; fi

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORPY_HARDENING="${HARDENING:-ON}" >/dev/null
ninja -C build-release quorpy fixed_server flood_probe json_bench mime_bench router_bench http_bench >/dev/null

work=$(mktemp -d /tmp/quorpy-bench.XXXXXX)
chmod 755 "$work"
cleanup() {
  [ -n "${spid:-}" ] && kill "$spid" 2>/dev/null || true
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
# The load generator gets the last cores, the servers the first ones. With 4 wrk cores, wrk itself
# was the limit at 4 server cores, so it gets 8 where the machine has room.
if [ "$ncores" -ge 13 ]; then wrk_cores="$((ncores - 8))-$((ncores - 1))"; wrk_threads=8; many=4
elif [ "$ncores" -ge 8 ]; then wrk_cores="$((ncores - 4))-$((ncores - 1))"; wrk_threads=4; many=4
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
sed 's|/api/healthz|/app/1k.bin|' "$work/pipeline.lua" > "$work/pipeline-1k.lua"

# The servers: ours, nginx and h2o with the same routes and files, and the fixed-bytes ceiling,
# which answers every request with the health check's bytes and parses nothing.
# Every port is below the ephemeral range (32768 and up), where a client connection left over from
# an earlier route could hold it and make the bind fail.
declare -A port=([ours]=8080 [ours-log]=8080 [ours-metrics]=8080 [nginx]=18080 [h2o]=28080 [ceiling]=30080 [ceiling-1k]=30080)
wait_port() {  # port name
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$1/api/healthz" && return; sleep 0.05; done
  echo "$2 did not start" >&2; exit 1
}
start_ours() {  # cores [VAR=value ...]: the service, with those settings in its environment
  local cores=$1; shift
  (cd "$site/app" && exec env "$@" taskset -c "$cores" "$root/build-release/quorpy" 2>"$work/quorpy.log") &
  spid=$!
  wait_port 8080 quorpy
}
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
  wait_port 18080 nginx
  spid=$(cat "$work/nginx.pid")
}
start_h2o() {  # threads cores
  # Its file cache as it ships; the health check answered from the configuration, as nginx does.
  cat > "$work/h2o.conf" <<CONF
num-threads: $1
user: $(id -un)
max-connections: 65536
listen:
  port: 28080
  host: 127.0.0.1
pid-file: $work/h2o.pid
error-log: $work/h2o-error.log
http1-request-timeout: 3600
hosts:
  default:
    paths:
      /api/healthz:
        mruby.handler: |
          Proc.new do |env|
            [200, {"content-type" => "text/plain"}, ["OK"]]
          end
      /app/dir:
        file.dir: $site/app/dir
        file.dirlisting: ON
      /:
        file.dir: $site
CONF
  (exec taskset -c "$2" h2o -c "$work/h2o.conf" >"$work/h2o.out" 2>&1) &
  spid=$!
  wait_port 28080 h2o
}
start_ceiling() {  # threads cores [body bytes]
  (exec taskset -c "$2" "$root/build-release/bench/fixed_server" 30080 "$1" ${3:+"$3"}) &
  spid=$!
  wait_port 30080 ceiling
}
start_server() {  # name cores
  local cpuset="0-$(($2 - 1))"
  case "$1" in
    ours) start_ours "$cpuset" ;;
    # The operators' settings, each alone: the access log (to a file, written every 100 ms by the
    # log's own thread on the same cores) and the metrics listener (nothing scrapes it meanwhile).
    ours-log) start_ours "$cpuset" ACCESS_LOG=1 ;;
    ours-metrics) start_ours "$cpuset" METRICS_ADDR=127.0.0.1:9464 ;;
    nginx) start_nginx "$2" "$cpuset" ;;
    h2o) start_h2o "$2" "$cpuset" ;;
    ceiling) start_ceiling "$2" "$cpuset" ;;
    # The ceiling of the 1 KiB file: the same fixed bytes with a body of that size.
    ceiling-1k) start_ceiling "$2" "$cpuset" 1024 ;;
  esac
}
stop_server() {  # name
  if [ "$1" = nginx ]; then kill "$(cat "$work/nginx.pid")"; sleep 0.5
  else kill "$spid"; wait "$spid" 2>/dev/null || true; fi
  spid=
  rm -f "$work/quorpy.log"
}
# The processes that serve: nginx's and h2o's workers are the master's children (h2o runs threads).
server_pids() {  # name
  case "$1" in
    nginx) pgrep -P "$spid" | tr '\n' ',' | sed 's/,$//' ;;
    *) echo "$spid" ;;
  esac
}

# wrk once: prints "req/s p99_ms"
wrk_once() {  # url [script]
  local args=(-t"$wrk_threads" -c"$CONNS" -d"${DURATION}s" --latency)
  [ -n "${2:-}" ] && args+=(-s "$2")
  taskset -c "$wrk_cores" wrk "${args[@]}" "$1" 2>/dev/null | awk '
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ && !p99 { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 } p99 = v }
    END { printf "%.0f %.2f\n", rps, p99 }'
}
median() {  # lines of "rps p99" -> the line with the median rps
  sort -n | awk '{ a[NR] = $0 } END { if (NR) print a[int((NR + 1) / 2)] }'
}

routes=("health:/api/healthz" "validate:/api/validate_quorp" "file-1k:/app/1k.bin" "file-64k:/app/64k.bin" "file-1m:/app/1m.bin" "listing:/app/dir/" "pipeline:/api/healthz")
fairness=1 pipelined=1 instructions=1
[ "${PIPE:-}" = 0 ] && pipelined=
[ "${INSTR:-}" = 0 ] && instructions=
if [ -n "${ROUTES:-}" ]; then
  [[ " $ROUTES " == *" fairness "* ]] || fairness=
  [[ " $ROUTES " == *" pipelined "* ]] || pipelined=
  [[ " $ROUTES " == *" instructions "* ]] || instructions=
  picked=()
  for r in "${routes[@]}"; do [[ " $ROUTES " == *" ${r%%:*} "* ]] && picked+=("$r"); done
  routes=("${picked[@]}")
fi
coresets=(1 "$many")
[ -n "${CORESETS:-}" ] && read -ra coresets <<<"$CORESETS"
servers=(ours ours-log ours-metrics nginx h2o ceiling)

script_for() {  # route name
  case "$1" in validate) echo "$work/post.lua" ;; pipeline) echo "$work/pipeline.lua" ;; *) echo "" ;; esac
}
serves() {  # server route: whether the server takes part in the route
  case "$1:$2" in
    ours-log:health | ours-metrics:health) return 0 ;;
    ours-log:* | ours-metrics:*) return 1 ;;
    ceiling:health | ceiling:pipeline) return 0 ;;
    ceiling:*) return 1 ;;
    ours:validate) return 0 ;;
    *:validate) return 1 ;;
  esac
  return 0
}

# Servers alternate round by round, so a slow moment of the shared machine hits them all alike.
declare -A runs result
[ "${#routes[@]}" -eq 0 ] && coresets=()
for cores in "${coresets[@]}"; do
  for round in $(seq "$RUNS"); do
    for srv in "${servers[@]}"; do
      start_server "$srv" "$cores"
      for r in "${routes[@]}"; do
        name=${r%%:*}; path=${r#*:}
        serves "$srv" "$name" || continue
        runs[$srv,$cores,$name]+="$(wrk_once "http://127.0.0.1:${port[$srv]}$path" "$(script_for "$name")")"$'\n'
      done
      stop_server "$srv"
    done
  done
done
for k in "${!runs[@]}"; do result[$k]=$(printf '%s' "${runs[$k]}" | median); done

# Fairness: one client's wait while FLOOD_CONNS others pipeline health requests as fast as the
# kernel takes them and never read (bench/flood_probe.cpp), servers on 2 cores, alternated round by
# round; of each server's runs the one with the median maximum counts.
# flood_probe prints "p50 A ms, p99 B ms, max C ms, T of N probes timed out[; notes]".
fair_cores=2
declare -A fair
if [ -n "$fairness" ]; then
  for round in $(seq "$RUNS"); do
    for srv in ours nginx h2o; do
      start_server "$srv" "$fair_cores"
      fair[$srv]+="$(taskset -c "$wrk_cores" build-release/bench/flood_probe "${port[$srv]}" "$DURATION" "$FLOOD_CONNS" || true)"$'\n'
      stop_server "$srv"
    done
  done
  for srv in ours nginx h2o; do
    fair[$srv]=$(printf '%s' "${fair[$srv]}" | grep '^p50 ' | sort -t' ' -k8,8n | awk '{ a[NR] = $0 } END { if (NR) print a[int((NR + 1) / 2)] }')
  done
fi
fair_field() {  # server field -> the field of its flood_probe line (2 p50, 5 p99, 8 max)
  local v=${fair[$1]:-}
  [ -n "$v" ] && echo "$v" | awk -v f="$2" '{ print $f "ms" }' || echo "-"
}

rps() { local v=${result[$1]:-}; echo "${v%% *}"; }
p99() { local v=${result[$1]:-}; [ -n "$v" ] && echo "${v##* }ms" || echo "-"; }
ratio() { awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "-" }'; }

echo
echo "Server cores: 1 and $many; load generator: wrk on cores $wrk_cores ($wrk_threads threads), $CONNS connections, ${DURATION}s x $RUNS runs (median), servers alternated round by round"
printf '%-30s %9s %9s %9s %8s %8s %10s %10s %10s\n' route ours nginx h2o /nginx /h2o "ours p99" "nginx p99" "h2o p99"
for cores in "${coresets[@]}"; do
  for r in "${routes[@]}"; do
    name=${r%%:*}
    label="$name ($cores core)"
    o=$(rps "ours,$cores,$name"); n=$(rps "nginx,$cores,$name"); h=$(rps "h2o,$cores,$name")
    if [ "$name" = validate ]; then
      label="validate vs our health ($cores core)"
      printf '%-30s %9s %9s %9s %8s %8s %10s\n' "$label" "$o" "-" "-" "$(ratio "$o" "$(rps "ours,$cores,health")")" "" "$(p99 "ours,$cores,$name")"
      continue
    fi
    [ "$name" = pipeline ] && label="health x16 pipelined ($cores core)"
    printf '%-30s %9s %9s %9s %8s %8s %10s %10s %10s\n' "$label" "$o" "${n:--}" "${h:--}" "$(ratio "$o" "$n")" "$(ratio "$o" "$h")" \
      "$(p99 "ours,$cores,$name")" "$(p99 "nginx,$cores,$name")" "$(p99 "h2o,$cores,$name")"
  done
  for name in health pipeline; do
    c=$(rps "ceiling,$cores,$name")
    [ -z "$c" ] && continue
    label="ceiling: fixed bytes, $name"
    [ "$name" = pipeline ] && label="ceiling: fixed bytes, x16"
    printf '%-30s %9s   ours %s, nginx %s, h2o %s of it (%s core)\n' "$label" "$c" \
      "$(ratio "$(rps "ours,$cores,$name")" "$c")x" "$(ratio "$(rps "nginx,$cores,$name")" "$c")x" "$(ratio "$(rps "h2o,$cores,$name")" "$c")x" "$cores"
  done
  # What the operators' settings cost the health check, against ours with both off.
  for opt in "ours-log:access log on:0.85" "ours-metrics:metrics on:0.97"; do
    o=$(rps "${opt%%:*},$cores,health")
    [ -z "$o" ] && continue
    rest=${opt#*:}
    printf '%-30s %9s   %sx of ours with it off (target %sx), p99 %s\n' "health, ${rest%%:*} ($cores core)" "$o" \
      "$(ratio "$o" "$(rps "ours,$cores,health")")" "${rest#*:}" "$(p99 "${opt%%:*},$cores,health")"
  done
done
if [ -n "$fairness" ]; then
  for f in p50:2 p99:5 max:8; do
    printf '%-30s %9s %9s %9s\n' "fairness: probe ${f%%:*} ($fair_cores core)" \
      "$(fair_field ours "${f#*:}")" "$(fair_field nginx "${f#*:}")" "$(fair_field h2o "${f#*:}")"
  done
  echo "  (a health probe every 10 ms, one unanswered in 2 s counted as 2 s, while $FLOOD_CONNS connections pipeline without reading, ${DURATION}s)"
  for srv in ours nginx h2o; do
    v=${fair[$srv]:-no result}
    echo "  $srv: ${v#*max * ms, }"
  done
fi
if [ -n "$(rps "ours,1,health")" ] && [ -n "$(rps "ours,$many,health")" ]; then
  echo "health scaling $many cores / 1 core: ours $(ratio "$(rps "ours,$many,health")" "$(rps "ours,1,health")")x, nginx $(ratio "$(rps "nginx,$many,health")" "$(rps "nginx,1,health")")x, h2o $(ratio "$(rps "h2o,$many,health")" "$(rps "h2o,1,health")")x, ceiling $(ratio "$(rps "ceiling,$many,health")" "$(rps "ceiling,1,health")")x"
fi

# The rows where the server is the bound: 16 requests a write, so the client and the kernel do a
# sixteenth of their work per request, at 1, 4 and 8 server cores (PIPE_CORESETS) against the
# ceiling. wrk with a pipelining script drives them: it used less CPU per request than h2load --h1
# -m 16 and drove the ceiling faster. Every core count shares one load generator, on the cores the
# largest count leaves, and a count runs only where those are at least one fewer than its server
# cores (one wrk thread carries about one server core's worth).
if [ -n "$pipelined" ]; then
  read -ra pipe_sets <<<"${PIPE_CORESETS:-1 4 8}"
  pipe_run=() pipe_skipped=() top=1
  for c in "${pipe_sets[@]}"; do
    if [ $((ncores - c)) -ge $((c > 1 ? c - 1 : 1)) ]; then pipe_run+=("$c"); [ "$c" -gt "$top" ] && top=$c
    else pipe_skipped+=("$c"); fi
  done
  saved_cores=$wrk_cores saved_threads=$wrk_threads
  wrk_cores="$top-$((ncores - 1))"; wrk_threads=$((ncores - top))
  pipe_routes=("health:/api/healthz:$work/pipeline.lua:ceiling" "file-1k:/app/1k.bin:$work/pipeline-1k.lua:ceiling-1k")
  declare -A pruns pres
  for cores in "${pipe_run[@]}"; do
    for round in $(seq "$RUNS"); do
      for srv in ours nginx h2o ceiling ceiling-1k; do
        start_server "$srv" "$cores"
        for r in "${pipe_routes[@]}"; do
          IFS=: read -r name path script ceil <<<"$r"
          case "$srv" in ceiling*) [ "$srv" = "$ceil" ] || continue ;; esac
          key=$srv; [ "$srv" = "$ceil" ] && key=ceiling
          pruns[$key,$cores,$name]+="$(wrk_once "http://127.0.0.1:${port[$srv]}$path" "$script")"$'\n'
        done
        stop_server "$srv"
      done
    done
  done
  for k in "${!pruns[@]}"; do pres[$k]=$(printf '%s' "${pruns[$k]}" | median); done
  prps() { local v=${pres[$1]:-}; echo "${v%% *}"; }
  echo
  echo "Pipelined, 16 requests a write: wrk on cores $wrk_cores ($wrk_threads threads), $CONNS connections, ${DURATION}s x $RUNS runs"
  echo "(median), servers alternated round by round; the ceiling answers fixed bytes of the same size"
  printf '%-24s %9s %9s %9s %9s %7s %7s %9s\n' route ours nginx h2o ceiling /nginx /h2o /ceiling
  for cores in "${pipe_run[@]}"; do
    for r in "${pipe_routes[@]}"; do
      IFS=: read -r name _ <<<"$r"
      o=$(prps "ours,$cores,$name"); n=$(prps "nginx,$cores,$name"); h=$(prps "h2o,$cores,$name"); c=$(prps "ceiling,$cores,$name")
      printf '%-24s %9s %9s %9s %9s %7s %7s %9s\n' "$name x16 ($cores core)" "${o:--}" "${n:--}" "${h:--}" "${c:--}" \
        "$(ratio "$o" "$n")" "$(ratio "$o" "$h")" "$(ratio "$o" "$c")"
    done
  done
  for r in "${pipe_routes[@]}"; do
    IFS=: read -r name _ <<<"$r"
    for cores in "${pipe_run[@]}"; do
      [ "$cores" = "${pipe_run[0]}" ] && continue
      b=${pipe_run[0]}
      echo "$name x16 scaling $cores cores / $b: ours $(ratio "$(prps "ours,$cores,$name")" "$(prps "ours,$b,$name")")x," \
        "nginx $(ratio "$(prps "nginx,$cores,$name")" "$(prps "nginx,$b,$name")")x," \
        "h2o $(ratio "$(prps "h2o,$cores,$name")" "$(prps "h2o,$b,$name")")x," \
        "ceiling $(ratio "$(prps "ceiling,$cores,$name")" "$(prps "ceiling,$b,$name")")x"
      # Where the ceiling itself does not scale, the load generator (or the machine's other load)
      # is the bound, not the servers.
      awk -v c="$(ratio "$(prps "ceiling,$cores,$name")" "$(prps "ceiling,$b,$name")")" -v want="$((cores / b))" \
        'BEGIN { if (c != "-" && c < 0.6 * want) printf "  (the ceiling gains under 60%% of %dx: the load generator or the machine bounds this count)\n", want }'
    done
  done
  for c in "${pipe_skipped[@]}"; do
    echo "skipped: $c server cores x16, as this machine's $ncores cores leave too few for the load generator beside them"
  done
  wrk_cores=$saved_cores wrk_threads=$saved_threads
fi

# System calls per completed request on 1 core: strace counts every call of the serving processes
# while wrk runs a short, lighter load (strace slows the server; the count per request is what
# matters, not the rate).
if [ "${NOSYSCALLS:-}" != 1 ] && command -v strace >/dev/null; then
  echo
  echo "System calls per request (1 core, strace -c -f over a 2 s wrk run with 64 connections):"
  printf '%-10s %10s %10s %10s\n' route ours nginx h2o
  declare -A calls
  for srv in ours nginx h2o; do
    start_server "$srv" 1
    for r in "health:/api/healthz" "validate:/api/validate_quorp" "file-1k:/app/1k.bin"; do
      name=${r%%:*}; path=${r#*:}
      serves "$srv" "$name" || continue
      pids=$(server_pids "$srv")
      args=(); for p in ${pids//,/ }; do args+=(-p "$p"); done
      strace -c -f -o "$work/strace.txt" "${args[@]}" 2>/dev/null &
      st=$!
      sleep 0.5
      wargs=(-t1 -c64 -d2s); s=$(script_for "$name"); [ -n "$s" ] && wargs+=(-s "$s")
      n=$(taskset -c "$wrk_cores" wrk "${wargs[@]}" "http://127.0.0.1:${port[$srv]}$path" 2>/dev/null | awk '/requests in/ { print $1 }')
      kill -INT "$st"; wait "$st" 2>/dev/null || true
      total=$(awk '$NF == "total" { print $4 }' "$work/strace.txt")
      calls[$srv,$name]=$(awk -v t="${total:-0}" -v n="${n:-0}" 'BEGIN { if (n > 0) printf "%.2f", t / n; else print "-" }')
    done
    stop_server "$srv"
  done
  for name in health validate file-1k; do
    printf '%-10s %10s %10s %10s\n' "$name" "${calls[ours,$name]:--}" "${calls[nginx,$name]:--}" "${calls[h2o,$name]:--}"
  done
fi
# Instructions per request (bench/instructions_per_request.sh): user space, each server on one core
# under callgrind, the difference of INSTR_N and twice as many requests; exact whatever the load.
if [ -n "$instructions" ]; then
  printf '%s' '{"body":"I had a kerfuffle with my sharbert about the fornax, but all is well now, thanks to the nice folks here!"}' \
    > "$work/post.json"
  instr() {  # server [VAR=value ...] -> instructions per request, or "-"
    local srv=$1; shift
    env N="${INSTR_N:-5000}" CONC=32 "$@" bench/instructions_per_request.sh "$srv" 2>"$work/instr.log" |
      awk '{ print $(NF - 1) }' | grep . || echo "-"
  }
  fixed=ceiling=$root/build-release/bench/fixed_server
  echo
  echo "Instructions per request (user space, callgrind, one core; ${INSTR_N:-5000} and $((2 * ${INSTR_N:-5000})) requests over 32"
  echo "connections, the difference; request line and Host only; ceiling: fixed bytes of the same size):"
  printf '%-22s %9s %9s %9s %9s %8s %8s\n' route ours nginx h2o ceiling /nginx /h2o
  for row in "health:URL_PATH=/api/healthz" "validate:POST_BODY=$work/post.json" "file-1k:URL_PATH=/app/1k.bin" \
    "file-1k 304:URL_PATH=/app/1k.bin REVALIDATE=1"; do
    name=${row%%:*}
    read -ra vars <<<"${row#*:}"
    o=$(instr "$root/build-release/quorpy" "${vars[@]}")
    n=-; h=-; c=-
    case "$name" in
      health) n=$(instr nginx "${vars[@]}"); h=$(instr h2o "${vars[@]}"); c=$(instr "$fixed" "${vars[@]}") ;;
      file-1k) n=$(instr nginx "${vars[@]}"); h=$(instr h2o "${vars[@]}"); c=$(instr "$fixed" "${vars[@]}" CEILING_BODY=1024) ;;
      "file-1k 304") n=$(instr nginx "${vars[@]}"); h=$(instr h2o "${vars[@]}") ;;
    esac
    printf '%-22s %9s %9s %9s %9s %8s %8s\n' "$name" "$o" "$n" "$h" "$c" "$(ratio "$o" "$n")" "$(ratio "$o" "$h")"
  done
  echo "  (/nginx, /h2o: ours over theirs, lower is leaner; 304: each server's own validator, its ETag, else"
  echo "  its Last-Modified; h2o answers the health check from its mruby handler, as in the rows above)"
fi
[ "${NOMEM:-}" = 1 ] && exit 0

# Memory per idle keep-alive connection, and while a 100 MB body is posted.
rss_kb() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }
rss_tree_kb() { local t=0 p; for p in "$@"; do t=$((t + $(rss_kb "$p"))); done; echo "$t"; }
start_server ours "$many"
ours_idle=$(python3 bench/idle_conns.py 8080 10000 "$spid")
ours_body=$(python3 bench/big_body.py 8080 "$spid")
ours_ranges=$(python3 bench/many_ranges.py 8080 "$spid" /app/1m.bin)
stop_server ours
start_server nginx "$many"
theirs_idle=$(python3 bench/idle_conns.py 18080 10000 "$(server_pids nginx)")
stop_server nginx
echo
echo "idle keep-alive connections (10000): ours $ours_idle; nginx $theirs_idle"
echo "100 MB validation body: $ours_body"
echo
echo "Range requests on a 1 MiB file, server CPU against the bytes moved:"
echo "$ours_ranges"
echo
echo "Unfinished request heads held open, resident memory per connection (ours; nginx's answer):"
python3 bench/head_memory.py "$root/build-release/quorpy"

echo
echo "Microbenchmarks (ns per operation):"
for b in http_bench router_bench json_bench mime_bench; do
  taskset -c 0 "build-release/bench/$b" --benchmark_min_time=0.2 2>/dev/null || true
done
