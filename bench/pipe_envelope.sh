#!/usr/bin/env bash
# Envelope encode and decode throughput beside msgpack-cxx (bench/pipe_envelope.cpp). Installs
# Debian's msgpack-cxx headers when they are missing; CI never needs them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
need_package libmsgpack-cxx-dev
build_target pipe_envelope_bench
"$build/server/pipe_envelope_bench"
