#!/usr/bin/env bash
# Our socket.io server beside the npm socket.io server, same machine, same run, same node clients
# (spread over several processes): ack round trips per second and p99, and broadcast deliveries per
# second to 100 clients, for both servers, then the ratios. Every child runs under a time limit; a
# child that fails or a phase that hangs ends the run with a non-zero status and says why.
# Run by hand: bench/socketio_compare.sh [seconds] [client processes]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
ours="${ZOV_SOCKETIO_TEST_SERVER_BIN:-$root/build/libs/socketio/socketio_test_server}"
seconds="${1:-5}"
processes="${2:-4}"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
start_workspace
export NODE_PATH="$root/node_modules"

die() { echo "socketio_compare: $*" >&2; exit 1; }

[ -x "$ours" ] || die "no server at $ours (build it: cmake --build build --target socketio_test_server)"
[ -d "$root/node_modules/socket.io" ] && [ -d "$root/node_modules/socket.io-client" ] ||
  die "npm packages missing (run npm ci in $root)"

# Runs in this shell (not in $(...)), so that cleanup knows the server's pid.
start() {  # variable command... : starts a server printing "listening <port>", sets variable to the port
  local variable="$1" out="$work/$1.out"
  shift
  # No server outlives a run that hangs.
  timeout 900 "$@" >"$out" 2>"$out.err" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    grep -q '^listening ' "$out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  printf -v "$variable" '%s' "$(awk '/^listening / {print $2; exit}' "$out")"
  if [ -z "${!variable}" ]; then
    die "the server for $variable did not start ($*): $(tail -n 5 "$out.err")"
  fi
}

# One benchmark run against a server; the JSON line it printed, or the cause of its failure.
measure() {  # name url
  local status=0 limit=$((seconds + 200))
  timeout "$limit" node "$root/bench/socketio_bench.js" "$2" "$seconds" "$processes" >"$work/$1.json" \
    2>"$work/$1.err" || status=$?
  if [ "$status" -eq 124 ]; then die "$1: the benchmark did not finish within $limit s: $(tail -n 5 "$work/$1.err")"; fi
  if [ "$status" -ne 0 ]; then die "$1: the benchmark failed (status $status): $(tail -n 5 "$work/$1.err")"; fi
  [ -s "$work/$1.json" ] || die "$1: the benchmark printed no figures: $(tail -n 5 "$work/$1.err")"
}

# A send buffer large enough for the broadcast burst, as the npm server has no bound.
start ours_port "$ours" --send-buffer 268435456
start npm_port node "$root/bench/socketio_npm_server.js"

measure ours "http://127.0.0.1:$ours_port"
measure npm "http://127.0.0.1:$npm_port"
/usr/bin/python3 - "$work/ours.json" "$work/npm.json" "$seconds" "$processes" <<'PY'
import json, sys
ours, npm = (json.load(open(path)) for path in sys.argv[1:3])
print(f"{sys.argv[3]} s of acks from {sys.argv[4]} client processes; broadcast to 100 clients")
print(f"{'':28} {'ours':>12} {'npm socket.io':>14}")
print(f"{'ack round trips/s':28} {ours['ack_per_second']:12.0f} {npm['ack_per_second']:14.0f}")
print(f"{'ack p99 (ms)':28} {ours['ack_p99_ms']:12.2f} {npm['ack_p99_ms']:14.2f}")
print(f"{'broadcast deliveries/s':28} {ours['broadcast_per_second']:12.0f} {npm['broadcast_per_second']:14.0f}")
print(f"ratio ack round trips/s (ours/npm):      {ours['ack_per_second'] / npm['ack_per_second']:.2f}")
print(f"ratio ack p99 (npm/ours, >1 is better):  {npm['ack_p99_ms'] / ours['ack_p99_ms']:.2f}")
print(f"ratio broadcast deliveries/s (ours/npm): {ours['broadcast_per_second'] / npm['broadcast_per_second']:.2f}")
PY
