#!/usr/bin/env bash
# CPU time, context switches and system calls per request of `GET /api/health` and of the front end's js/index.js
# on one or more zov-server binaries beside nginx (the same routes as health_wrk.sh and
# frontend_wrk.sh), counted by `perf stat` on the servers' own processes over each wrk run and
# divided by wrk's request count. The servers are measured in turn within each round, so binaries
# compared run under the same load; medians over the rounds are printed with nginx/zov ratios (above
# 1: ours costs less). Installs nginx-light when missing.
# Run by hand: bench/http_cost.sh [rounds] [seconds] [connections] [wrk threads] [zov-server...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-3}"
duration="${2:-4}"
connections="${3:-32}"
threads="${4:-4}"
shift $(($# < 4 ? $# : 4))
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=("${ZOV_SERVER_BIN:-$root/build/server/zov-server}")
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
start_workspace
command -v perf >/dev/null || { echo "perf is needed (Debian linux-perf)" >&2; exit 1; }

project="$work/project"
mkdir -p "$project/app/static/js"
cp "$root/frontend/static/js/index.js" "$project/app/static/js/index.js"
# Served from the disk until it is two seconds old, as frontend_wrk.sh says.
sleep 2

names=() ports=() server_pids=()
for i in "${!binaries[@]}"; do
  server="${binaries[$i]}"
  need_server
  port="$(free_port)"
  (cd "$project" && HOME="$work" ZOV_SERVER_PORT="$port" SPDLOG_LEVEL=warn exec "$server" >"$work/zov$i.log" 2>&1) &
  pids+=($!)
  names+=("zov$i") ports+=("$port") server_pids+=("$!")
  wait_port "$port" zov-server || { cat "$work/zov$i.log" >&2; exit 1; }
done
body="$(curl -sf -H "$auth_header" "http://127.0.0.1:${ports[0]}/api/health")"
quoted="$(/usr/bin/python3 -c 'import sys; print(sys.argv[1].replace("\\", "\\\\").replace("'"'"'", "\\'"'"'"))' "$body")"
nginx_port="$(free_port)"
start_nginx "$nginx_port" "    types { application/javascript js; }
    location = /api/health { default_type application/json; return 200 '$quoted'; }
    location /static/ {
      alias $project/app/static/;
      add_header Cache-Control 'no-cache, no-store, must-revalidate';
      add_header Pragma no-cache;
      add_header Expires 0;
    }"
nginx_master="${pids[-1]}"
for _ in $(seq 50); do
  [ "$(pgrep -c -P "$nginx_master")" -ge "$(nproc)" ] && break
  sleep 0.1
done
nginx_workers="$(pgrep -d, -P "$nginx_master")"
names+=(nginx) ports+=("$nginx_port") server_pids+=("$nginx_master,$nginx_workers")

# One wrk run under perf stat: "requests/s us/request switches/request calls/request".
measure() {  # pids url
  local out
  out="$(perf stat -x, -e task-clock,context-switches,raw_syscalls:sys_enter -p "$1" -o "$work/perf" -- \
    wrk -t"$threads" -c"$connections" -d"${duration}s" -H "$auth_header" "$2")"
  if grep -q 'Non-2xx or 3xx responses\|Socket errors' <<<"$out"; then
    echo "wrk got errors from $2:" >&2
    echo "$out" >&2
    return 1
  fi
  local requests rps
  requests="$(awk '/requests in/ {print $1}' <<<"$out")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  awk -F, -v n="$requests" -v rps="$rps" '
    $3 == "task-clock" { ms = $1 } $3 == "context-switches" { cs = $1 } $3 == "raw_syscalls:sys_enter" { sc = $1 }
    END { printf "%.0f %.2f %.3f %.2f\n", rps, ms * 1000 / n, cs / n, sc / n }' "$work/perf"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

routes=(/api/health /static/js/index.js)
for round in $(seq "$rounds"); do
  for route in "${routes[@]}"; do
    for i in "${!names[@]}"; do
      echo "$round $route ${names[$i]} $(measure "${server_pids[$i]}" "http://127.0.0.1:${ports[$i]}$route")" >>"$work/runs"
    done
  done
done

echo "wrk: $threads threads, $connections connections, ${duration}s, $rounds rounds; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!binaries[@]}"; do echo "zov$i: ${binaries[$i]}"; done
printf '%-20s %-6s %10s %10s %10s %10s %12s %12s\n' route server "req/s" "us/req" "cs/req" "calls/req" "nginx/zov us" "nginx/zov cs"
for route in "${routes[@]}"; do
  col() { awk -v r="$route" -v s="$1" -v c="$2" '$2 == r && $3 == s { print $c }' "$work/runs" | median; }
  nginx_us="$(col nginx 5)" nginx_cs="$(col nginx 6)"
  for name in "${names[@]}"; do
    us="$(col "$name" 5)" cs="$(col "$name" 6)"
    printf '%-20s %-6s %10s %10s %10s %10s %12s %12s\n' "$route" "$name" "$(col "$name" 4)" "$us" "$cs" "$(col "$name" 7)" \
      "$(ratio "$nginx_us" "$us")" "$(ratio "$nginx_cs" "$cs")"
  done
done
echo "runs (round route server req/s us/req cs/req calls/req):"
cat "$work/runs"
