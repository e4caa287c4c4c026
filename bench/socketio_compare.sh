#!/usr/bin/env bash
# Our socket.io server beside the npm socket.io server, same machine, same run, same node client:
# ack round trips per second and p99, and broadcast deliveries per second to 100 clients, as ratios.
# Run by hand: bench/socketio_compare.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
ours="${ZOV_SOCKETIO_TEST_SERVER_BIN:-$root/build/libs/socketio/socketio_test_server}"
seconds="${1:-5}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export NODE_PATH="$root/node_modules"

start() {  # name command... -> port on stdout
  local out="$work/$1.out"
  shift
  "$@" >"$out" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^listening ' "$out" 2>/dev/null && break
    sleep 0.1
  done
  awk '/^listening / {print $2; exit}' "$out"
}

# A send buffer large enough for the broadcast burst, as the npm server has no bound.
ours_port="$(start ours "$ours" --send-buffer 268435456)"
npm_port="$(start npm node "$root/bench/socketio_npm_server.js")"

ours_result="$(node "$root/bench/socketio_bench.js" "http://127.0.0.1:$ours_port" "$seconds")"
npm_result="$(node "$root/bench/socketio_bench.js" "http://127.0.0.1:$npm_port" "$seconds")"
echo "ours: $ours_result"
echo "npm:  $npm_result"
/usr/bin/python3 - "$ours_result" "$npm_result" <<'PY'
import json, sys
ours, npm = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(f"ack round trips/s ratio (ours/npm): {ours['ack_per_second'] / npm['ack_per_second']:.2f}")
print(f"ack p99 ratio (npm/ours, >1 is better): {npm['ack_p99_ms'] / ours['ack_p99_ms']:.2f}")
print(f"broadcast deliveries/s ratio (ours/npm): {ours['broadcast_per_second'] / npm['broadcast_per_second']:.2f}")
PY
