#!/usr/bin/python3
"""code-zov-worker start-up: the median time from exec to the app.readiness frame with the test app
package (tests/e2e/worker_app), beside `/usr/bin/python3 -c pass` (the interpreter's own start, the
floor) and a bare import of the same entry module with /usr/bin/python3; ratios.

Run by hand: bench/worker_startup.py [runs]   (CODE_ZOV_WORKER_BIN picks the worker binary)
"""

import os
import statistics
import secrets
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import msgpack

ROOT = Path(__file__).resolve().parents[1]
WORKER = Path(os.environ.get("CODE_ZOV_WORKER_BIN", ROOT / "build" / "worker" / "code-zov-worker"))
APP = ROOT / "tests" / "e2e" / "worker_app"


def environment(base):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZOV_", "ZV_", "FRAMEWORK_SHELLS_", "CODE_ZOV_",
                                                                    "PYTHON", "WORKER_APP_"))}
    env.update({"HOME": base, "PATH": "/usr/bin:/bin", "FRAMEWORK_SHELLS_BASE_DIR": os.path.join(base, "velmor"),
                "ZV_APP_WORKER_TOKEN": secrets.token_hex(32)})  # the worker starts only with a token
    return env


def worker_once(env):
    started = time.perf_counter()
    proc = subprocess.Popen([str(WORKER), str(APP), "0"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    unpacker = msgpack.Unpacker(raw=False)
    while True:
        chunk = proc.stdout.read1(65536)
        if not chunk:
            raise SystemExit("the worker ended before its readiness")
        unpacker.feed(chunk)
        frame = next(iter(unpacker), None)
        if frame is not None:
            break
    elapsed = time.perf_counter() - started
    assert frame["method"] == "app.readiness", frame
    proc.stdin.close()
    proc.wait(30)
    return elapsed


def process_once(argv, env):
    started = time.perf_counter()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    with tempfile.TemporaryDirectory(prefix="zov-bench-") as base:
        env = environment(base)
        bare_import = ["/usr/bin/python3", "-c",
                       f"import sys; sys.path.insert(0, {str(APP)!r}); import app.apps.code_zov.native_worker"]
        worker_once(env)  # warm the page cache and the bytecode
        results = {
            "code-zov-worker to app.readiness": statistics.median(worker_once(env) for _ in range(runs)),
            "python3 -c pass": statistics.median(process_once(["/usr/bin/python3", "-c", "pass"], env)
                                                 for _ in range(runs)),
            "python3 importing native_worker": statistics.median(process_once(bare_import, env) for _ in range(runs)),
        }
    floor = results["python3 -c pass"]
    print(f"median of {runs} runs")
    for name, seconds in results.items():
        print(f"{name:36} {seconds * 1000:8.2f} ms   {seconds / floor:5.2f}x python3 -c pass")


if __name__ == "__main__":
    main()
