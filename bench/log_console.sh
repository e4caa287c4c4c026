#!/usr/bin/env bash
# Requests per second of GET /api/health while every request writes log lines to the console: zov-server
# with SPDLOG_LEVEL=zov_server=debug (two lines a request) beside nginx with its access log on (one line a
# request), each writing into a pipe that `cat` drains to /dev/null. With ZOV_SERVER_BIN_BEFORE set, that
# binary is measured too, alternating with the other in each round. Then the same with a pipe nobody
# reads: the server keeps answering (wrk's answer count), and says how many log lines it dropped.
# Median of `rounds`. Run by hand: bench/log_console.sh [seconds] [connections] [rounds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
server="${ZOV_SERVER_BIN:-$root/build/server/zov-server}"
before="${ZOV_SERVER_BIN_BEFORE:-}"
duration="${1:-5}"
connections="${2:-64}"
rounds="${3:-3}"
threads="$(nproc)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
start_workspace
need_server
mkdir -p "$work/project"

# Starts a server binary with its stdout into a fifo; `drain` 1: cat reads it, 0: nobody does.
# Sets `port` and `server_pid`.
start_logging_server() {  # binary drain
  local fifo="$work/console.$RANDOM"
  mkfifo "$fifo"
  if [ "$2" = 1 ]; then
    cat "$fifo" >/dev/null &
    pids+=($!)
  else
    exec {hold}<>"$fifo"  # opened, never read
  fi
  port="$(free_port)"
  (cd "$work/project" && HOME="$work" ZOV_SERVER_PORT="$port" SPDLOG_LEVEL=zov_server=debug exec "$1" >"$fifo" 2>"$work/zov.err") &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$port" zov-server || { cat "$work/zov.err" >&2; exit 1; }
}

stop_server() {  # a server stuck on its console may not even log its stop: killed after 10 s
  kill "$server_pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

measure() {  # binary drain: req/s
  start_logging_server "$1" "$2"
  wrk_rps "http://127.0.0.1:$port/api/health"
  stop_server
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

nginx_log="$work/nginx_access"
mkfifo "$nginx_log"
cat "$nginx_log" >/dev/null &
pids+=($!)
nginx_port="$(free_port)"
start_nginx "$nginx_port" "    location = /api/health { access_log $nginx_log; default_type application/json; return 200 'ok'; }"

new=() old=() peer=()
for _ in $(seq "$rounds"); do
  new+=("$(measure "$server" 1)")
  if [ -n "$before" ]; then old+=("$(measure "$before" 1)"); fi
  peer+=("$(wrk_rps "http://127.0.0.1:$nginx_port/api/health")")
done
new_rps="$(printf '%s\n' "${new[@]}" | median)"
peer_rps="$(printf '%s\n' "${peer[@]}" | median)"
echo "wrk: $threads threads, $connections connections, ${duration}s, median of $rounds"
printf 'zov-server, log read        %12s req/s (%s)\n' "$new_rps" "${new[*]}"
if [ -n "$before" ]; then
  old_rps="$(printf '%s\n' "${old[@]}" | median)"
  printf 'before, log read            %12s req/s (%s)\n' "$old_rps" "${old[*]}"
  printf 'ratio after/before          %12s\n' "$(ratio "$new_rps" "$old_rps")"
fi
printf 'nginx, access log read      %12s req/s (%s)\n' "$peer_rps" "${peer[*]}"
printf 'ratio zov/nginx             %12s\n' "$(ratio "$new_rps" "$peer_rps")"

# Nobody reads: wrk's own count of answers (a server stuck on its console gives few or none).
unread() {  # binary label
  start_logging_server "$1" 0
  local answers
  answers="$(wrk -t"$threads" -c"$connections" -d"${duration}s" --timeout 2s -H "$auth_header" \
               "http://127.0.0.1:$port/api/health" |
             awk '/requests in/ {print $1}')"
  printf '%-28s%12s answers in %ss\n' "$2" "$answers" "$duration"
  stop_server
}
unread "$server" "zov-server, log unread"
if [ -n "$before" ]; then unread "$before" "before, log unread"; fi
