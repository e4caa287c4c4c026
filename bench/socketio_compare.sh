#!/usr/bin/env bash
# Our socket.io server beside the npm socket.io server, same machine, same run, same node clients
# (spread over several processes): ack round trips per second and p99, and broadcast deliveries per
# second to 100 clients, as ratios.
# Run by hand: bench/socketio_compare.sh [seconds] [client processes]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
ours="${ZOV_SOCKETIO_TEST_SERVER_BIN:-$root/build/libs/socketio/socketio_test_server}"
seconds="${1:-5}"
processes="${2:-4}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export NODE_PATH="$root/node_modules"

# Runs in this shell (not in $(...)), so that cleanup knows the server's pid.
start() {  # variable command... : starts a server printing "listening <port>", sets variable to the port
  local variable="$1" out="$work/$1.out"
  shift
  "$@" >"$out" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^listening ' "$out" 2>/dev/null && break
    sleep 0.1
  done
  printf -v "$variable" '%s' "$(awk '/^listening / {print $2; exit}' "$out")"
  if [ -z "${!variable}" ]; then echo "no server for $variable" >&2; exit 1; fi
}

# A send buffer large enough for the broadcast burst, as the npm server has no bound.
start ours_port "$ours" --send-buffer 268435456
start npm_port node "$root/bench/socketio_npm_server.js"

ours_result="$(node "$root/bench/socketio_bench.js" "http://127.0.0.1:$ours_port" "$seconds" "$processes")"
npm_result="$(node "$root/bench/socketio_bench.js" "http://127.0.0.1:$npm_port" "$seconds" "$processes")"
echo "ours: $ours_result"
echo "npm:  $npm_result"
/usr/bin/python3 - "$ours_result" "$npm_result" <<'PY'
import json, sys
ours, npm = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(f"ack round trips/s ratio (ours/npm): {ours['ack_per_second'] / npm['ack_per_second']:.2f}")
print(f"ack p99 ratio (npm/ours, >1 is better): {npm['ack_p99_ms'] / ours['ack_p99_ms']:.2f}")
print(f"broadcast deliveries/s ratio (ours/npm): {ours['broadcast_per_second'] / npm['broadcast_per_second']:.2f}")
PY
