#!/usr/bin/env bash
# Search and git jobs through the real pipe bridge beside rg and git clone; see bench/README.md.
#
#   bench/framework_jobs.sh [rounds] [tree query]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
build_target framework_jobs_bench
exec "$build/server/framework_jobs_bench" "$root/bench/framework_jobs_worker.py" "$@"
