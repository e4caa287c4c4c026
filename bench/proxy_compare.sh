#!/usr/bin/env bash
# The app proxies of zov-server against the same upstream reached directly and through nginx: one
# small Node HTTP, socket.io and WebSocket echo server (bench/proxy_upstream.js) started as an app
# worker by zov-server, nginx (Debian nginx-light, installed when missing) as a reverse proxy with
# upstream keep-alive and WebSocket upgrade, all on free ports and measured in the same run:
#   wrk requests per second and latency for a 100-byte and a 1 MiB body: direct, zov-server's
#     /api/app/<id>/... (streamed), its proxy-shell prefix (buffered), nginx;
#   socket.io ack round trips per second with p50 and p99 (bench/socketio_bench.js), WebSocket and
#     polling: direct, the declared public path, nginx;
#   WebSocket echo messages per second (bench/ws_throughput.js): direct, /ws/app/<id>/..., nginx.
# Ratios are printed against direct and against nginx (above 1: zov-server is faster).
# Run by hand: bench/proxy_compare.sh [seconds] [connections] [http]  (http: the HTTP GET rows only)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
server="${ZOV_SERVER_BIN:-$root/build/server/zov-server}"
duration="${1:-10}"
connections="${2:-64}"
only="${3:-}"
threads="$(nproc)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
start_workspace
need_server

# The app: its worker is the upstream; a socket.io route and a proxy shell over the same port.
app="$work/apps/bench"
mkdir -p "$app/shellspec" "$work/project" "$work/home"
cat >"$app/manifest.json" <<JSON
{"id": "bench", "sio_service": {"routes": [{"id": "main"}]},
 "proxy_shell": {"start_path": "/", "health_path": "/small"}}
JSON
cat >"$app/shellspec/app_worker.yaml" <<YAML
shells:
  "app-worker":
    backend: proc
    command: ["$(command -v node)", "$root/bench/proxy_upstream.js"]
    env:
      ZV_APP_WORKER_PORT: "\${free_port}"
      NODE_PATH: "$root/node_modules"
YAML
zov_port="$(free_port)"
(cd "$work/project" && HOME="$work/home" ZOV_SERVER_PORT="$zov_port" ZOV_SERVER_APP_ROOTS="$work/apps" SPDLOG_LEVEL=warn \
  exec "$server" >"$work/zov.log" 2>&1) &
pids+=($!)
wait_port "$zov_port" zov-server || { cat "$work/zov.log" >&2; exit 1; }
zov="http://127.0.0.1:$zov_port"
curl -sf -H "$auth_header" -X POST "$zov/api/apps/bench/start" >/dev/null
up_port="$(curl -sf -H "$auth_header" "$zov/api/apps/running" | /usr/bin/python3 -c 'import json,sys; print(next(a["port"] for a in json.load(sys.stdin) if a["app_id"]=="bench"))')"
wait_port "$up_port" "the upstream"
for _ in $(seq 100); do curl -sf -H "$auth_header" -o /dev/null "$zov/api/app/bench/small" && break; sleep 0.1; done

# nginx as the reverse proxy of the same upstream.
need_package nginx-light
nginx_port="$(free_port)"
mkdir -p "$work/nginx"
user=""
if [ "$(id -u)" -eq 0 ]; then user="user root root;"; fi
cat >"$work/nginx/nginx.conf" <<CONF
$user
worker_processes $(nproc);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  map \$http_upgrade \$upstream_connection { default upgrade; '' ''; }
  upstream app { server 127.0.0.1:$up_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$upstream_connection;
      proxy_read_timeout 60s;
    }
  }
}
CONF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -g "daemon off;" &
pids+=($!)
wait_port "$nginx_port" nginx || { cat "$work/nginx/error.log" >&2; exit 1; }

direct="http://127.0.0.1:$up_port"
nginx="http://127.0.0.1:$nginx_port"
echo "peers: direct, nginx $(/usr/sbin/nginx -v 2>&1 | sed 's/.*nginx\///') ($(nproc) workers); wrk: $threads threads, $connections connections, ${duration}s"

# Requests per second and p50/p99 latency (ms) from wrk, as "rps p50 p99".
wrk_row() {  # url
  local out
  out="$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency -H "$auth_header" "$1")"
  if grep -q 'Non-2xx or 3xx responses' <<<"$out"; then echo "wrk got error answers from $1" >&2; return 1; fi
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 } $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    END { printf "%s %.2f %.2f", rps, p50, p99 }' <<<"$out"
}

printf '\n%-34s %12s %9s %9s %10s %10s\n' "HTTP GET" "req/s" "p50 ms" "p99 ms" "vs direct" "vs nginx"
for body in small big; do
  read -r d_rps d_p50 d_p99 <<<"$(wrk_row "$direct/$body")"
  read -r n_rps n_p50 n_p99 <<<"$(wrk_row "$nginx/$body")"
  printf '%-34s %12s %9s %9s\n' "$body: direct" "$d_rps" "$d_p50" "$d_p99"
  printf '%-34s %12s %9s %9s %10s\n' "$body: nginx" "$n_rps" "$n_p50" "$n_p99" "$(ratio "$n_rps" "$d_rps")"
  for route in "/api/app/bench/$body streamed" "/api/app/bench/proxy/$body buffered"; do
    read -r path form <<<"$route"
    read -r z_rps z_p50 z_p99 <<<"$(wrk_row "$zov$path")"
    printf '%-34s %12s %9s %9s %10s %10s\n' "$body: zov $form" "$z_rps" "$z_p50" "$z_p99" \
      "$(ratio "$z_rps" "$d_rps")" "$(ratio "$z_rps" "$n_rps")"
  done
done

[ "$only" = http ] && exit 0

sio() {  # url path transport -> "per_second p50 p99"
  timeout $((duration + 90)) node "$root/bench/socketio_bench.js" "$1" "$duration" 4 "$2" "$3" acks |
    /usr/bin/python3 -c 'import json,sys; r=json.loads(sys.stdin.read()); print("%.0f %.2f %.2f" % (r["ack_per_second"], r["ack_p50_ms"], r["ack_p99_ms"]))'
}
printf '\n%-34s %12s %9s %9s %10s %10s\n' "socket.io ack round trips" "per s" "p50 ms" "p99 ms" "vs direct" "vs nginx"
for transport in websocket polling; do
  read -r d_n d_p50 d_p99 <<<"$(sio "$direct" /socket.io "$transport")"
  read -r n_n n_p50 n_p99 <<<"$(sio "$nginx" /socket.io "$transport")"
  read -r z_n z_p50 z_p99 <<<"$(sio "$zov" /api/app/bench/socket.io "$transport")"
  printf '%-34s %12s %9s %9s\n' "$transport: direct" "$d_n" "$d_p50" "$d_p99"
  printf '%-34s %12s %9s %9s %10s\n' "$transport: nginx" "$n_n" "$n_p50" "$n_p99" "$(ratio "$n_n" "$d_n")"
  printf '%-34s %12s %9s %9s %10s %10s\n' "$transport: zov public path" "$z_n" "$z_p50" "$z_p99" \
    "$(ratio "$z_n" "$d_n")" "$(ratio "$z_n" "$n_n")"
done

wsput() {  # ws url -> messages per second
  NODE_PATH="$root/node_modules" timeout $((duration + 30)) node "$root/bench/ws_throughput.js" "$1" "$duration" 16 32 |
    /usr/bin/python3 -c 'import json,sys; print("%.0f" % json.loads(sys.stdin.read())["messages_per_second"])'
}
d_ws="$(wsput "ws://127.0.0.1:$up_port/ws/echo")"
n_ws="$(wsput "ws://127.0.0.1:$nginx_port/ws/echo")"
z_ws="$(wsput "ws://127.0.0.1:$zov_port/ws/app/bench/echo")"
printf '\n%-34s %12s %10s %10s\n' "WebSocket echo (1 KiB)" "msg/s" "vs direct" "vs nginx"
printf '%-34s %12s\n' "direct" "$d_ws"
printf '%-34s %12s %10s\n' "nginx" "$n_ws" "$(ratio "$n_ws" "$d_ws")"
printf '%-34s %12s %10s %10s\n' "zov /ws/app/<id>/..." "$z_ws" "$(ratio "$z_ws" "$d_ws")" "$(ratio "$z_ws" "$n_ws")"
