# Helpers shared by the benchmark scripts; sourced, not run. The caller sets `root` (and `build` or
# `server` where it builds or starts them).

# A fresh temporary folder in `work` and an array `pids`: on exit, what `pids` holds is killed and
# the folder removed.
start_workspace() {
  work="$(mktemp -d)"
  pids=()
  trap cleanup_workspace EXIT
}
cleanup_workspace() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# Every zov-server a benchmark starts takes this connection token (it inherits the variable), and the
# clients here send it: `auth_header` for curl and h2load, wrk_rps by itself.
export ZOV_SERVER_TOKEN="${ZOV_SERVER_TOKEN:-$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')}"
auth_header="Authorization: Bearer $ZOV_SERVER_TOKEN"

need_server() {
  [ -x "$server" ] || { echo "no server at $server (build it: cmake --build build --target zov-server)" >&2; exit 1; }
}

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {  # port [what]: waits up to 10 s for the port to accept a connection
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "${2:-a server} never opened port $1" >&2
  return 1
}

# Installs a Debian package the benchmark needs and CI does not.
need_package() {  # package
  if ! dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; then
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$1" >/dev/null
  fi
}

# Configures the build folder as scripts/build does and builds one benchmark target.
build_target() {  # target
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
  cmake --build "$build" --target "$1" >/dev/null
}

# Requests per second from wrk (with the token, which peers ignore); fails when wrk fails or reports
# socket errors other than none.
wrk_rps() {  # url [header]
  local out
  if [ $# -gt 1 ]; then
    out="$(wrk -t"$threads" -c"$connections" -d"${duration}s" -H "$auth_header" -H "$2" "$1")"
  else
    out="$(wrk -t"$threads" -c"$connections" -d"${duration}s" -H "$auth_header" "$1")"
  fi
  if grep -q 'Non-2xx or 3xx responses' <<<"$out"; then
    echo "wrk got error answers from $1:" >&2
    echo "$out" >&2
    return 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

# Starts nginx in the foreground on 127.0.0.1:port with one worker per core and no access log;
# `server_body` is the inside of its server block. Its files stay in $work/nginx.
start_nginx() {  # port server_body
  need_package nginx-light
  local dir="$work/nginx"
  mkdir -p "$dir"
  # As root the workers would drop to nobody, who cannot enter the private temporary folder.
  local user=""
  if [ "$(id -u)" -eq 0 ]; then user="user root root;"; fi
  cat >"$dir/nginx.conf" <<CONF
$user
worker_processes $(nproc);
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir; proxy_temp_path $dir; fastcgi_temp_path $dir; uwsgi_temp_path $dir; scgi_temp_path $dir;
  server {
    listen 127.0.0.1:$1;
$2
  }
}
CONF
  /usr/sbin/nginx -c "$dir/nginx.conf" -g "daemon off;" &
  pids+=($!)
  wait_port "$1" nginx || { cat "$dir/error.log" >&2; return 1; }
}

ratio() {  # a b
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}
