#!/usr/bin/env bash
# Event round trips with acks through code-zov-worker (the end-to-end tests' stand-in app answering
# at once, "rpc" on /sidebar_ipc) beside the same load on our libs/socketio test server ("echo" on
# "/"), from several npm socket.io-client processes (bench/socketio_bench.js): events/s, p50, p99
# and their ratios. Run by hand: bench/worker_socketio.sh [seconds] [client processes]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
worker="${CODE_ZOV_WORKER_BIN:-$root/build/worker/code-zov-worker}"
ours="${ZOV_SOCKETIO_TEST_SERVER_BIN:-$root/build/libs/socketio/socketio_test_server}"
seconds="${1:-5}"
processes="${2:-4}"
work="$(mktemp -d)"
pids=()
cleanup() {
  exec 4>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
export NODE_PATH="$root/node_modules"
[ -x "$worker" ] && [ -x "$ours" ] || { echo "build code-zov-worker and socketio_test_server first" >&2; exit 1; }

worker_port="$(free_port)"
mkfifo "$work/pipe"
HOME="$work" WORKER_APP_ICONS="$work" ZV_APP_WORKER_TOKEN="$ZOV_SERVER_TOKEN" "$worker" "$root/tests/e2e/worker_app" "$worker_port" <"$work/pipe" \
  >/dev/null 2>"$work/worker.log" &
pids+=($!)
exec 4>"$work/pipe"  # the worker's framework pipe stays open while it is measured
wait_port "$worker_port" code-zov-worker || { cat "$work/worker.log" >&2; exit 1; }

timeout 900 "$ours" >"$work/ours.out" 2>"$work/ours.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening ' "$work/ours.out" 2>/dev/null && break; sleep 0.1; done
ours_port="$(awk '/^listening / {print $2; exit}' "$work/ours.out")"
[ -n "$ours_port" ] || { echo "the socket.io test server did not start" >&2; exit 1; }

ZOV_BENCH_NAMESPACE=/sidebar_ipc ZOV_BENCH_EVENT=rpc timeout $((seconds + 200)) \
  node "$root/bench/socketio_bench.js" "http://127.0.0.1:$worker_port" "$seconds" "$processes" /socket.io websocket acks \
  >"$work/worker.json"
timeout $((seconds + 200)) \
  node "$root/bench/socketio_bench.js" "http://127.0.0.1:$ours_port" "$seconds" "$processes" /socket.io websocket acks \
  >"$work/lib.json"
/usr/bin/python3 - "$work/worker.json" "$work/lib.json" "$seconds" "$processes" <<'PY'
import json, sys
worker, lib = (json.load(open(path)) for path in sys.argv[1:3])
print(f"{sys.argv[3]} s of acks from {sys.argv[4]} client processes (16 sockets each)")
print(f"{'':20} {'worker':>10} {'libs/socketio':>14} {'ratio':>8}")
print(f"{'events/s':20} {worker['ack_per_second']:10.0f} {lib['ack_per_second']:14.0f} "
      f"{worker['ack_per_second'] / lib['ack_per_second']:8.2f}")
for key in ("ack_p50_ms", "ack_p99_ms"):
    print(f"{key[4:] + ' (ms)':20} {worker[key]:10.2f} {lib[key]:14.2f} {lib[key] / worker[key]:8.2f}")
PY
