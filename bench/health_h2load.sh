#!/usr/bin/env bash
# Requests per second of GET /api/health and of a static file on zov-server over HTTP/2 (h2load,
# prior knowledge) beside HTTP/1.1 (wrk) on the same server, as ratios.
# Run by hand: bench/health_h2load.sh [seconds] [connections] [streams per HTTP/2 connection] [file bytes]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
server="${ZOV_SERVER_BIN:-$root/build/server/zov-server}"
duration="${1:-10}"
connections="${2:-64}"
streams="${3:-10}"
file_bytes="${4:-16384}"
threads="$(nproc)"
# The server takes this connection token; both clients send it.
export ZOV_SERVER_TOKEN="${ZOV_SERVER_TOKEN:-$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')}"
auth_header="Authorization: Bearer $ZOV_SERVER_TOKEN"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The server serves app/static under its working directory.
mkdir -p "$work/project/app/static"
head -c "$file_bytes" /dev/urandom > "$work/project/app/static/bench.bin"

port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
(cd "$work/project" && HOME="$work" ZOV_SERVER_PORT="$port" SPDLOG_LEVEL=warn exec "$server" >/dev/null) &
pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

for path in /api/health /static/bench.bin; do
  url="http://127.0.0.1:$port$path"
  h1_rps="$(wrk -t"$threads" -c"$connections" -d"${duration}s" -H "$auth_header" "$url" | awk '/Requests\/sec/ {print $2}')"
  # h2load: one stream per connection is HTTP/1.1's shape; several show what multiplexing adds.
  h2_rps="$(h2load -t"$threads" -c"$connections" -m1 -D"$duration" -H "$auth_header" "$url" |
            awk '/^finished in/ {print $4}')"
  h2m_rps="$(h2load -t"$threads" -c"$connections" -m"$streams" -D"$duration" -H "$auth_header" "$url" |
             awk '/^finished in/ {print $4}')"
  echo "GET $path"
  printf '  HTTP/1.1 wrk            %12s req/s\n' "$h1_rps"
  printf '  HTTP/2 h2load -m1       %12s req/s\n' "$h2_rps"
  printf '  HTTP/2 h2load -m%-7s %12s req/s\n' "$streams" "$h2m_rps"
  awk -v a="$h2_rps" -v b="$h1_rps" 'BEGIN { printf "  ratio h2 -m1 / h1       %12.2f\n", a / b }'
  awk -v a="$h2m_rps" -v b="$h1_rps" -v m="$streams" 'BEGIN { printf "  ratio h2 -m%-3s / h1    %12.2f\n", m, a / b }'
done
