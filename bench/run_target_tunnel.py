#!/usr/bin/python3
"""Run-target tunnel throughput: bytes echoed through zov-server's tunnel (WebSocket to the server,
TCP on to a loopback echo server) beside a direct TCP connection to the same echo server, with the
same node client (bench/tunnel_throughput.js) sending 1 MiB pieces and at most 8 MiB in flight per
connection. The route is registered through an app worker's pipe, as a shell would. A third column,
the same client against a WebSocket echo server (npm `ws`) on loopback, shows what WebSocket framing
costs the client without a second hop.

Run by hand: bench/run_target_tunnel.py [MiB per run] [rounds]   (ZOV_SERVER_BIN picks the server)
"""

import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import base_env  # noqa: E402
from run_target_support import RunTargetApp, register  # noqa: E402

CLIENT = ROOT / "bench" / "tunnel_throughput.js"
NODE = ["node", str(CLIENT)]


def run_client(url, mib, connections):
    out = subprocess.run(NODE + ["send", url, str(mib), str(connections)], cwd=ROOT, capture_output=True,
                         text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip() or f"the client failed for {url}")
    return json.loads(out.stdout)["mb_per_s"]


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    echo = subprocess.Popen(NODE + ["echo"], cwd=ROOT, stdout=subprocess.PIPE, text=True)
    app = None
    with tempfile.TemporaryDirectory(prefix="zov-bench-tunnel-") as d:
        try:
            ports = json.loads(echo.stdout.readline())
            port = ports["tcp"]
            work = Path(d)
            (work / "home").mkdir()
            (work / "project").mkdir()
            env = base_env(work / "home")
            env.update(ZOV_SERVER_PORT="0", SPDLOG_LEVEL="warn,zov_server=info")
            app = RunTargetApp(env, work, [register("bench", port, owner="bench")])
            app.start()
            tunnel = app.tunnel_url(app.reply("bench"))
            direct = f"tcp://127.0.0.1:{port}"
            plain_ws = f"ws://127.0.0.1:{ports['ws']}/"
            print(f"{mib} MiB echoed per run, median of {rounds} runs, node client and echo server")
            print(f"{'connections':>11}  {'direct MB/s':>11}  {'tunnel MB/s':>11}  {'tunnel/direct':>13}"
                  f"  {'ws echo MB/s':>12}  {'tunnel/ws echo':>14}")
            for connections in (1, 8):
                runs = {direct: [], tunnel: [], plain_ws: []}
                for _ in range(rounds):  # alternated, so that load changes touch all alike
                    for url, results in runs.items():
                        results.append(run_client(url, mib, connections))
                peer, ours, ws = (statistics.median(runs[url]) for url in (direct, tunnel, plain_ws))
                print(f"{connections:>11}  {peer:>11.1f}  {ours:>11.1f}  {ours / peer:>13.2f}"
                      f"  {ws:>12.1f}  {ours / ws:>14.2f}")
        finally:
            if app:
                app.stop()
            echo.kill()
            echo.wait()


if __name__ == "__main__":
    main()
