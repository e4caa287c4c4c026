#!/usr/bin/env bash
# Static file throughput of zov-server beside a peer serving the same folder (nginx when installed,
# else python3 -m http.server), for a 1 KiB and a 1 MiB file, without and with gzip; then the time
# to build the editor asset bundle from the installed monaco-editor tree.
# Run by hand: bench/frontend_wrk.sh [seconds] [connections] [bundle builds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
server="${ZOV_SERVER_BIN:-$root/build/server/zov-server}"
duration="${1:-10}"
connections="${2:-64}"
builds="${3:-5}"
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

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "port $1 never opened" >&2
  return 1
}

rps() {  # url [header] -> requests per second
  if [ $# -gt 1 ]; then
    wrk -t"$threads" -c"$connections" -d"${duration}s" -H "$2" "$1" | awk '/Requests\/sec/ {print $2}'
  else
    wrk -t"$threads" -c"$connections" -d"${duration}s" "$1" | awk '/Requests\/sec/ {print $2}'
  fi
}

# The same folder for both servers: text that compresses like source code.
project="$work/project"
static="$project/app/static"
mkdir -p "$static"
/usr/bin/python3 - "$static" <<'PY'
import sys, random
random.seed(7)
words = ["const", "function", "return", "editor", "model", "value", "if", "else", "=>", "{", "}", ";", "\n"]
def text(n):
    out, size = [], 0
    while size < n:
        word = random.choice(words)
        out.append(word)
        size += len(word) + 1
    return (" ".join(out)).encode()[:n]
open(sys.argv[1] + "/small.js", "wb").write(text(1024))
open(sys.argv[1] + "/large.js", "wb").write(text(1024 * 1024))
PY

zov_port="$(free_port)"
(cd "$project" && HOME="$work" ZOV_SERVER_PORT="$zov_port" SPDLOG_LEVEL=warn exec "$server" >/dev/null) &
pids+=($!)
wait_port "$zov_port"

peer_port="$(free_port)"
if command -v nginx >/dev/null; then
  peer="nginx (gzip level 6)"
  cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  types { application/javascript js; }
  gzip on; gzip_comp_level 6; gzip_types application/javascript; gzip_min_length 32;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$peer_port; location /static/ { alias $static/; } }
}
CONF
  nginx -c "$work/nginx.conf" -g "daemon off;" &
  pids+=($!)
else
  peer="python3 -m http.server (never compresses)"
  mkdir -p "$work/peer"
  ln -s "$static" "$work/peer/static"
  (cd "$work/peer" && exec /usr/bin/python3 -m http.server "$peer_port" --bind 127.0.0.1 >/dev/null 2>&1) &
  pids+=($!)
fi
wait_port "$peer_port"

echo "peer: $peer; wrk: ${threads} threads, ${connections} connections, ${duration}s"
printf '%-14s %14s %14s %8s\n' "case" "zov req/s" "peer req/s" "ratio"
for file in small.js large.js; do
  for gz in plain gzip; do
    header=()
    [ "$gz" = gzip ] && header=("Accept-Encoding: gzip")
    z="$(rps "http://127.0.0.1:$zov_port/static/$file" "${header[@]}")"
    p="$(rps "http://127.0.0.1:$peer_port/static/$file" "${header[@]}")"
    awk -v c="$file/$gz" -v a="$z" -v b="$p" 'BEGIN { printf "%-14s %14s %14s %8.2f\n", c, a, b, a / b }'
  done
done
kill "${pids[@]}" 2>/dev/null || true
wait 2>/dev/null || true
pids=()

# Bundle builds from the repository's own manifest over node_modules/monaco-editor.
bundle_port="$(free_port)"
(cd "$root" && HOME="$work" TEMPDIR="$work" ZOV_SERVER_PORT="$bundle_port" SPDLOG_LEVEL=warn exec "$server" >/dev/null) &
pids+=($!)
wait_port "$bundle_port"
start="$(date +%s.%N)"
for _ in $(seq "$builds"); do
  curl -sf -o "$work/bundle.zip" "http://127.0.0.1:$bundle_port/api/editor_assets_bundle"
done
end="$(date +%s.%N)"
awk -v s="$start" -v e="$end" -v n="$builds" -v size="$(stat -c %s "$work/bundle.zip")" \
  'BEGIN { printf "editor asset bundle: %.0f ms per build (%d builds), %.1f MiB archive\n", (e - s) * 1000 / n, n, size / 1048576 }'
