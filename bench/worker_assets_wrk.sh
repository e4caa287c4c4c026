#!/usr/bin/env bash
# A Monaco module through code-zov-worker's asset route (/ui/monaco_vscode/esm/) beside zov-server's
# /static serving the same file, both started here on free ports and measured in the same run, plain
# and with gzip; ratios printed last. The worker runs the end-to-end tests' stand-in app.
# Run by hand: bench/worker_assets_wrk.sh [seconds] [connections]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
server="${ZOV_SERVER_BIN:-$root/build/server/zov-server}"
worker="${CODE_ZOV_WORKER_BIN:-$root/build/worker/code-zov-worker}"
duration="${1:-10}"
connections="${2:-64}"
threads="$(nproc)"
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

[ -x "$server" ] && [ -x "$worker" ] || { echo "build zov-server and code-zov-worker first" >&2; exit 1; }
module="$root/node_modules/monaco-editor/esm/vs/editor/common/model/textModel.js"
[ -f "$module" ] || { echo "no $module (run npm ci)" >&2; exit 1; }

# One folder for both: the server's project (app/static) and the worker's root (the stand-in app).
project="$work/project"
mkdir -p "$project"
cp -r "$root/tests/e2e/worker_app/app" "$project/app"
esm="$project/app/static/vendor/monaco-editor-core/esm"
mkdir -p "$esm"
cp "$module" "$esm/textModel.js"

zov_port="$(free_port)"
(cd "$project" && HOME="$work" ZOV_SERVER_PORT="$zov_port" SPDLOG_LEVEL=warn exec "$server" >"$work/zov.log" 2>&1) &
pids+=($!)
wait_port "$zov_port" zov-server || { cat "$work/zov.log" >&2; exit 1; }

worker_port="$(free_port)"
mkfifo "$work/pipe"
HOME="$work" WORKER_APP_ICONS="$work" ZV_APP_WORKER_TOKEN="$ZOV_SERVER_TOKEN" "$worker" "$project" "$worker_port" <"$work/pipe" >/dev/null 2>"$work/worker.log" &
pids+=($!)
exec 4>"$work/pipe"  # the worker's framework pipe stays open while it is measured
wait_port "$worker_port" code-zov-worker || { cat "$work/worker.log" >&2; exit 1; }

echo "file: textModel.js ($(stat -c %s "$module") bytes); wrk: $threads threads, $connections connections, ${duration}s"
printf '%-8s %14s %14s %8s\n' "" "worker req/s" "server req/s" "ratio"
for gz in plain gzip; do
  header=()
  [ "$gz" = gzip ] && header=("Accept-Encoding: gzip")
  w="$(wrk_rps "http://127.0.0.1:$worker_port/ui/monaco_vscode/esm/textModel.js" "${header[@]}")"
  s="$(wrk_rps "http://127.0.0.1:$zov_port/static/vendor/monaco-editor-core/esm/textModel.js" "${header[@]}")"
  printf '%-8s %14s %14s %8s\n' "$gz" "$w" "$s" "$(ratio "$w" "$s")"
done
