#!/usr/bin/env bash
# One zov-server binary run with its own allocator ("built-in") and with mimalloc and jemalloc put in
# LD_PRELOAD (and a baseline binary, if given), alternating, `runs` times: server_memory.sh (RSS idle, peak, 10 s after content
# searches) and the 1 MiB rows of proxy_compare.sh (streamed and buffered, against nginx). Prints
# every run and the medians.
#
#   bench/allocator_compare.sh [runs] [proxy seconds]
#
# jemalloc runs with MALLOC_CONF=background_thread:true (without a background thread it returns
# memory only while the program allocates). Debian's libmimalloc2.0 and libjemalloc2 are installed
# when missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
server="${ZOV_SERVER_BIN:-$root/build/server/zov-server}"
runs="${1:-3}"
seconds="${2:-5}"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
need_server
need_package libmimalloc2.0
need_package libjemalloc2
lib="/usr/lib/$(gcc -print-multiarch)"
# ALLOCATOR_BASELINE: a binary with glibc's malloc (say, one built before the allocator was linked),
# measured first in each run; the preloaded allocators then run with it.
base="${ALLOCATOR_BASELINE:-$server}"
# name|binary|LD_PRELOAD|MALLOC_CONF
allocators=("built-in|$server||" "mimalloc|$base|$lib/libmimalloc.so.2|" "jemalloc|$base|$lib/libjemalloc.so.2|background_thread:true")
if [ -n "${ALLOCATOR_BASELINE:-}" ]; then allocators=("baseline|$base||" "${allocators[@]}"); fi

results="$(mktemp)"
trap 'rm -f "$results"' EXIT
for run in $(seq "$runs"); do
  for spec in "${allocators[@]}"; do
    IFS='|' read -r name binary preload conf <<<"$spec"
    memory="$(ZOV_SERVER_BIN="$binary" ZOV_MALLOC_NAME="$name" ZOV_MALLOC_PRELOAD="$preload" MALLOC_CONF="$conf" \
      "$root/bench/server_memory.sh" | awk 'NR == 2 { print $2, $3, $6 }')"
    # The server's children (the app worker, node) inherit LD_PRELOAD: only the server is wrapped.
    wrapper="$(mktemp)"
    printf '#!/bin/sh\nLD_PRELOAD=%s MALLOC_CONF=%s exec %s "$@"\n' "$preload" "$conf" "$binary" >"$wrapper"
    chmod +x "$wrapper"
    proxy="$(ZOV_SERVER_BIN="$wrapper" "$root/bench/proxy_compare.sh" "$seconds" 64 http |
      awk '/^big: nginx/ { n = $3 } /^big: zov streamed/ { s = $4 } /^big: zov buffered/ { b = $4 }
           END { printf "%s %s %s", n, s, b }')"
    rm -f "$wrapper"
    echo "$run $name $memory $proxy" | tee -a "$results"
  done
done

echo
printf '%-10s %8s %8s %8s %10s %12s %12s %12s\n' allocator "idle MB" "peak MB" "+10 s MB" "+10s/idle" \
  "nginx req/s" "streamed" "buffered"
for spec in "${allocators[@]}"; do
  name="${spec%%|*}"
  awk -v name="$name" '
    function median(list, count,   sorted, i, j, t) {
      for (i = 1; i <= count; i++) sorted[i] = list[i]
      for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
      return sorted[int((count + 1) / 2)]
    }
    $2 == name { n++; idle[n] = $3; peak[n] = $4; after[n] = $5; rel[n] = $5 / $3; nginx[n] = $6; streamed[n] = $7; buffered[n] = $8
                   rs[n] = $7 / $6; rb[n] = $8 / $6 }
    END {
      printf "%-10s %8d %8d %8d %10.2f %12d %7d (%.2f) %7d (%.2f)\n", name, median(idle, n), median(peak, n), median(after, n),
        median(rel, n), median(nginx, n), median(streamed, n), median(rs, n), median(buffered, n), median(rb, n)
    }' "$results"
done
echo "(medians of $runs runs; streamed and buffered: zov-server's req/s for 1 MiB, in brackets the median of each run's ratio to nginx)"
