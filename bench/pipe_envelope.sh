#!/usr/bin/env bash
# Envelope encode and decode throughput beside msgpack-cxx (bench/pipe_envelope.cpp). Installs
# Debian's msgpack-cxx headers when they are missing; CI never needs them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if ! dpkg-query -W -f='${Status}' libmsgpack-cxx-dev 2>/dev/null | grep -q "install ok installed"; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libmsgpack-cxx-dev
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" --target pipe_envelope_bench
"$build/server/pipe_envelope_bench"
