#!/usr/bin/env bash
# Static file throughput of zov-server beside nginx serving the same folder (one worker per core,
# access log off, the same no-cache headers and gzip level), both started here on free ports and
# measured in the same run: the front end's own js/index.js and a 1 MiB script, without and with
# gzip, ratios printed last; before them, the time to build the editor asset bundle from the
# installed monaco-editor tree. Installs nginx-light when missing.
# Run by hand: bench/frontend_wrk.sh [seconds] [connections] [bundle builds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
server="${ZOV_SERVER_BIN:-$root/build/server/zov-server}"
duration="${1:-10}"
connections="${2:-64}"
builds="${3:-5}"
threads="$(nproc)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
start_workspace

need_server

# Bundle builds from the repository's own manifest over node_modules/monaco-editor.
bundle_port="$(free_port)"
(cd "$root" && HOME="$work" TEMPDIR="$work" ZOV_SERVER_PORT="$bundle_port" SPDLOG_LEVEL=warn exec "$server" >/dev/null) &
pids+=($!)
wait_port "$bundle_port" zov-server
start="$(date +%s.%N)"
built=0
for _ in $(seq "$builds"); do
  curl -sf -H "$auth_header" -o "$work/bundle.zip" "http://127.0.0.1:$bundle_port/api/editor_assets_bundle" || break
  built=$((built + 1))
done
end="$(date +%s.%N)"
if [ "$built" -eq "$builds" ]; then
  awk -v s="$start" -v e="$end" -v n="$builds" -v size="$(stat -c %s "$work/bundle.zip")" \
    'BEGIN { printf "editor asset bundle: %.0f ms per build (%d builds), %.1f MiB archive\n", (e - s) * 1000 / n, n, size / 1048576 }'
else
  echo "editor asset bundle: not built (is node_modules/monaco-editor installed? npm ci)"
fi
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()

# The same folder for both servers: the front end's script and a large one that compresses like source.
project="$work/project"
static="$project/app/static"
mkdir -p "$static/js"
cp "$root/frontend/static/js/index.js" "$static/js/index.js"
/usr/bin/python3 - "$static/js/large.js" <<'PY'
import sys, random
random.seed(7)
words = ["const", "function", "return", "editor", "model", "value", "if", "else", "=>", "{", "}", ";", "\n"]
out, size = [], 0
while size < 1024 * 1024:
    word = random.choice(words)
    out.append(word)
    size += len(word) + 1
open(sys.argv[1], "wb").write((" ".join(out)).encode()[:1024 * 1024])
PY
# Files written just now are served from the disk until they are two seconds old (held and
# compressed forms are kept only of settled files); a served folder's files are older.
sleep 2

zov_port="$(free_port)"
(cd "$project" && HOME="$work" ZOV_SERVER_PORT="$zov_port" SPDLOG_LEVEL=warn exec "$server" >"$work/zov.log" 2>&1) &
pids+=($!)
wait_port "$zov_port" zov-server || { cat "$work/zov.log" >&2; exit 1; }

nginx_port="$(free_port)"
start_nginx "$nginx_port" "    types { application/javascript js; }
    gzip on; gzip_comp_level 4; gzip_types application/javascript; gzip_min_length 32; gzip_vary on;
    location /static/ {
      alias $static/;
      add_header Cache-Control 'no-cache, no-store, must-revalidate';
      add_header Pragma no-cache;
      add_header Expires 0;
    }"

echo "peer: nginx $(/usr/sbin/nginx -v 2>&1 | sed 's/.*nginx\///'), $(nproc) workers; wrk: $threads threads, $connections connections, ${duration}s"
rows=()
for file in js/index.js js/large.js; do
  for gz in plain gzip; do
    header=()
    [ "$gz" = gzip ] && header=("Accept-Encoding: gzip")
    z="$(wrk_rps "http://127.0.0.1:$zov_port/static/$file" "${header[@]}")"
    n="$(wrk_rps "http://127.0.0.1:$nginx_port/static/$file" "${header[@]}")"
    rows+=("$(printf '%-18s %14s %14s %8s' "$file $gz" "$z" "$n" "$(ratio "$z" "$n")")")
  done
done
printf '%-18s %14s %14s %8s\n' "GET /static/..." "zov req/s" "nginx req/s" "ratio"
printf '%s\n' "${rows[@]}"
