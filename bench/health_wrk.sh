#!/usr/bin/env bash
# Requests per second of GET /api/health on zov-server beside nginx answering the same body with
# `return 200` (one worker per core, access log off), both started here on free ports, measured in
# the same run with the same wrk settings; the ratio is printed last. Installs nginx-light when missing.
# Run by hand: bench/health_wrk.sh [seconds] [connections]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
server="${ZOV_SERVER_BIN:-$root/build/server/zov-server}"
duration="${1:-10}"
connections="${2:-64}"
threads="$(nproc)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
start_workspace

need_server
zov_port="$(free_port)"
mkdir -p "$work/project"
(cd "$work/project" && HOME="$work" ZOV_SERVER_PORT="$zov_port" SPDLOG_LEVEL=warn exec "$server" >"$work/zov.log" 2>&1) &
pids+=($!)
wait_port "$zov_port" zov-server || { cat "$work/zov.log" >&2; exit 1; }
body="$(curl -sf -H "$auth_header" "http://127.0.0.1:$zov_port/api/health")"

# The body inside a single-quoted nginx string.
quoted="$(/usr/bin/python3 -c 'import sys; print(sys.argv[1].replace("\\", "\\\\").replace("'"'"'", "\\'"'"'"))' "$body")"
nginx_port="$(free_port)"
start_nginx "$nginx_port" "    location = /api/health { default_type application/json; return 200 '$quoted'; }"
[ "$(curl -sf "http://127.0.0.1:$nginx_port/api/health")" = "$body" ] || { echo "nginx answers another body" >&2; exit 1; }

zov_rps="$(wrk_rps "http://127.0.0.1:$zov_port/api/health")"
nginx_rps="$(wrk_rps "http://127.0.0.1:$nginx_port/api/health")"
echo "wrk: $threads threads, $connections connections, ${duration}s; body ${#body} bytes"
printf 'zov-server GET /api/health   %12s req/s\n' "$zov_rps"
printf 'nginx return 200 (same body) %12s req/s\n' "$nginx_rps"
printf 'ratio zov/nginx              %12s\n' "$(ratio "$zov_rps" "$nginx_rps")"
