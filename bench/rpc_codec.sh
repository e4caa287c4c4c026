#!/usr/bin/env bash
# RPC codec throughput beside msgpack-cxx, zlib and python3-msgpack (bench/rpc_codec.cpp). Installs
# Debian's msgpack-cxx headers when they are missing; CI never needs them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
need_package libmsgpack-cxx-dev
build_target rpc_codec_bench
payloads="$(mktemp -d)"
trap 'rm -rf "$payloads"' EXIT
"$build/worker/rpc_codec_bench" "$payloads" | tee "$payloads/ours.txt"
echo
echo "python3-msgpack on the same payloads (ratio: ours / python, from the table above):"
/usr/bin/python3 - "$payloads" <<'PY'
import sys, time, msgpack
from pathlib import Path
folder = Path(sys.argv[1])
ours = {}
for line in (folder / "ours.txt").read_text().splitlines()[1:]:
    label, op, size, mbs = line.split()[:4]
    ours[(label, op)] = float(mbs)
def rate(step, size):
    runs, start = 0, time.process_time()
    while time.process_time() - start < 0.5:
        step(); runs += 1
    return size / 1e6 / ((time.process_time() - start) / runs)
for label in ("small", "64KiB", "4MiB"):
    data = (folder / f"{label}.msgpack").read_bytes()
    value = msgpack.unpackb(data, raw=False)
    unpack = rate(lambda: msgpack.unpackb(data, raw=False), len(data))
    pack = rate(lambda: msgpack.packb(value, use_bin_type=True), len(data))
    print(f"{label:8} decode {unpack:10.1f} MB/s  ratio {ours[(label, 'decode')] / unpack:6.2f}")
    print(f"{label:8} encode {pack:10.1f} MB/s  ratio {ours[(label, 'encode')] / pack:6.2f}")
PY
