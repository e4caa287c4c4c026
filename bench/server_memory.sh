#!/usr/bin/env bash
# zov-server's resident memory under content searches with many matches, and after them: the server
# is started with an app whose worker (tests/e2e/app_worker.py) passes HTTP posts on as pipe
# requests; each round runs `concurrency` `search.content.get` calls at once over a tree of files
# whose every line matches. Printed: RSS idle (app running, before any search), the peak, and RSS
# 1, 5 and 10 s after the last reply; goal: RSS 10 s after within 2x of idle.
#
#   bench/server_memory.sh [rounds] [concurrency] [files] [lines per file]
#
# ZOV_MALLOC_PRELOAD: a malloc library put in LD_PRELOAD for the server (to compare allocators with
# one binary); ZOV_MALLOC_NAME: its name in the output.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
server="${ZOV_SERVER_BIN:-$root/build/server/zov-server}"
rounds="${1:-4}"
concurrency="${2:-4}"
files="${3:-30}"
lines="${4:-500}"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
start_workspace
need_server

# The tree: every line matches the query once, with some text around it.
tree="$work/project/tree"
mkdir -p "$tree" "$work/home"
/usr/bin/python3 - "$tree" "$files" "$lines" <<'PY'
import sys
tree, files, lines = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for f in range(files):
    with open(f"{tree}/file{f:03}.txt", "w") as out:
        for n in range(lines):
            out.write(f"    let value_{n} = compute_needle_total(item_{n}, other_{f}) + offset; // line {n}\n")
PY

app="$work/apps/memory"
mkdir -p "$app/shellspec"
cat >"$app/manifest.json" <<JSON
{"id": "memory", "readiness_support": "pipe", "entrypoints": {"backend_blueprint": "backend/main.py"}}
JSON
cat >"$app/shellspec/app_worker.yaml" <<YAML
shells:
  "app-worker":
    backend: pipe
    command: ["/usr/bin/python3", "$root/tests/e2e/app_worker.py"]
    env:
      ZV_APP_WORKER_PORT: "\${free_port}"
      TEST_READINESS: "pipe"
YAML

zov_port="$(free_port)"
(cd "$work/project" && HOME="$work/home" ZOV_SERVER_PORT="$zov_port" ZOV_SERVER_APP_ROOTS="$work/apps" SPDLOG_LEVEL=warn \
  LD_PRELOAD="${ZOV_MALLOC_PRELOAD:-}" exec "$server" >"$work/zov.log" 2>&1) &
server_pid=$!
pids+=("$server_pid")
wait_port "$zov_port" zov-server || { cat "$work/zov.log" >&2; exit 1; }
zov="http://127.0.0.1:$zov_port"
curl -sf -H "$auth_header" -X POST "$zov/api/apps/memory/start" >/dev/null
worker_port=""
for _ in $(seq 100); do
  worker_port="$(curl -sf -H "$auth_header" "$zov/api/apps/running" | /usr/bin/python3 -c \
    'import json,sys; print(next((a["port"] for a in json.load(sys.stdin) if a["app_id"]=="memory" and a.get("port")), ""))')"
  [ -n "$worker_port" ] && break
  sleep 0.1
done
[ -n "$worker_port" ] || { echo "the app never reported its port" >&2; cat "$work/zov.log" >&2; exit 1; }
wait_port "$worker_port" "the app worker"

rss_mb() {  # field of /proc/<server>/status (VmRSS or VmHWM) in MB
  awk -v f="$1:" '$1 == f { printf "%.0f", $2 / 1024 }' "/proc/$server_pid/status"
}
sleep 2
idle="$(rss_mb VmRSS)"

# The rounds: the searches of a round run at once; every reply must be a whole result.
took="$(/usr/bin/python3 - "$worker_port" "$tree" "$rounds" "$concurrency" "$((files * lines))" <<'PY'
import json, sys, threading, urllib.request
port, tree, rounds, concurrency, expected = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
call = json.dumps({"method": "search.content.get",
                   "params": {"root": tree, "query": "needle", "maxMatchesPerFile": 1 << 20}}).encode()
failures = []

def search():
    request = urllib.request.Request(f"http://127.0.0.1:{port}/", data=call, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=300) as answer:
        reply = json.load(answer)
    if reply.get("kind") != "response":
        failures.append(json.dumps(reply)[:300])
        return
    found = sum(len(f["matches"]) for f in reply["result"]["files"])
    if found != expected:
        failures.append(f"{found} matches, expected {expected}")

import time
began = time.monotonic()
for _ in range(rounds):
    threads = [threading.Thread(target=search) for _ in range(concurrency)]
    for t in threads: t.start()
    for t in threads: t.join()
    if failures:
        sys.exit("search failed: " + failures[0])
print("%.1f" % (time.monotonic() - began))
PY
)"
peak="$(rss_mb VmHWM)"
after=()
for wait in 1 5 10; do
  sleep $((wait - ${last:-0}))
  last=$wait
  after+=("$(rss_mb VmRSS)")
done

printf '%-10s %8s %8s %8s %8s %8s %12s\n' allocator "idle MB" "peak MB" "+1 s" "+5 s" "+10 s" "+10 s/idle"
printf '%-10s %8s %8s %8s %8s %8s %12s\n' "${ZOV_MALLOC_NAME:-default}" "$idle" "$peak" "${after[@]}" "$(ratio "${after[2]}" "$idle")"
echo "($rounds rounds of $concurrency concurrent searches in $took s, $files files x $lines matching lines each)"
