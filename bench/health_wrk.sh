#!/usr/bin/env bash
# Requests per second of GET /api/health on zov-server, beside a minimal static server
# (python3 -m http.server serving a file of the same size) on the same machine, as a ratio.
# Run by hand: bench/health_wrk.sh [seconds] [connections]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
server="${ZOV_SERVER_BIN:-$root/build/server/zov-server}"
duration="${1:-10}"
connections="${2:-64}"
threads="$(nproc)"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

rps() {  # url -> requests per second
  wrk -t"$threads" -c"$connections" -d"${duration}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "port $1 never opened" >&2
  return 1
}

zov_port="$(free_port)"
HOME="$work" ZOV_SERVER_PORT="$zov_port" SPDLOG_LEVEL=warn "$server" >/dev/null &
pids+=($!)
wait_port "$zov_port"
curl -s "http://127.0.0.1:$zov_port/api/health" >"$work/health.json"

static_port="$(free_port)"
(cd "$work" && exec /usr/bin/python3 -m http.server "$static_port" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)
wait_port "$static_port"

zov_rps="$(rps "http://127.0.0.1:$zov_port/api/health")"
static_rps="$(rps "http://127.0.0.1:$static_port/health.json")"
printf 'zov-server /api/health      %12s req/s\n' "$zov_rps"
printf 'python3 -m http.server file %12s req/s\n' "$static_rps"
awk -v a="$zov_rps" -v b="$static_rps" 'BEGIN { printf "ratio zov/static            %12.2f\n", a / b }'
