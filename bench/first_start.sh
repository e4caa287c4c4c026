#!/usr/bin/env bash
# A first start as `scripts/start` makes it on a fresh machine, phase by phase: a fresh clone of this
# checkout's HEAD with no node_modules and an empty ccache, then the packages (install-deps: a no-op
# where they are installed, as this machine's are not removed), npm (node-packages), configure, the
# build of the programs scripts/start builds, and the server's first health answer. Prints each
# phase's seconds and the total, which the goal compares on 8 cores: every phase runs on the
# processors listed (taskset's form, e.g. 0-7; the build's parallelism follows them).
# Run by hand: bench/first_start.sh [processors, default all]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cpus="${1:-0-$(($(nproc) - 1))}"
pin=(taskset -c "$cpus")
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
start_workspace

clone="$work/clone"
git clone -q "$root" "$clone"
export CCACHE_DIR="$work/ccache" HOME="$work/home"
mkdir -p "$HOME"

total=0
phase() {  # name command...
  local name="$1" started ended
  shift
  started="$(date +%s.%N)"
  "${pin[@]}" "$@" >"$work/$name.log" 2>&1 || { echo "$name failed:" >&2; tail -20 "$work/$name.log" >&2; exit 1; }
  ended="$(date +%s.%N)"
  local took
  took="$(echo "$ended - $started" | bc)"
  total="$(echo "$total + $took" | bc)"
  printf '%-10s %8.1f s\n' "$name" "$took"
}

first_health() {
  local port
  port="$(free_port)"
  (cd "$clone" && ZOV_SERVER_PORT="$port" exec "${pin[@]}" "$clone/build/server/zov-server" >"$work/server.log" 2>&1) &
  pids+=($!)
  for _ in $(seq 600); do
    curl -sf -H "$auth_header" -o /dev/null "http://127.0.0.1:$port/api/health" && return 0
    sleep 0.1
  done
  return 1
}

phase packages "$clone/scripts/install-deps"
phase npm "$clone/scripts/node-packages"
phase configure cmake -S "$clone" -B "$clone/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase build "$clone/scripts/build" zov-server code-zov-worker file_watcher
started="$(date +%s.%N)"
first_health || { echo "the server never answered its health route" >&2; exit 1; }
took="$(echo "$(date +%s.%N) - $started" | bc)"
total="$(echo "$total + $took" | bc)"
printf '%-10s %8.1f s\n' health "$took"
printf '%-10s %8.1f s  (%s processors, load %s)\n' total "$total" "$cpus" "$(cut -d' ' -f1-3 /proc/loadavg)"
