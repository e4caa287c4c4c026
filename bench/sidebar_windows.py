#!/usr/bin/python3
"""Sidebar window operations in process, on the real preferences store in a temporary home:
`create_sidebar_window` plus `close_sidebar_window` of one URL window, and `get_sidebar_window_state`,
with 10, 100 and 500 stored windows and 10 and 50 app manifests, beside the persistence floor: a bare
JSON load of the same preferences file plus a flushed atomic save of it (`durable_files.replace_file`).
Printed as medians and as ratios to the floor (above 1: ours costs more).

Then the same through the real worker under zov-server, as a sidebar sees it: "sidebar.window.create"
plus "sidebar.window.close", and "sidebar.windows.list", at 10, 100 and 500 stored windows, beside
"sidebar.cwd.get" on the same "/sidebar_ipc" connection (the namespace floor: one answered request
that touches no window), as ratios to that floor.

Run from the repository root: /usr/bin/python3 bench/sidebar_windows.py [rounds]
(ZOV_SERVER_BIN picks the server binary; the second part needs the built worker.)
"""

import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 30
SLOTS = (10, 100, 500)
MANIFESTS = (10, 50)


def median_ms(function, rounds):
    samples = []
    for _ in range(rounds):
        started = time.perf_counter_ns()
        function()
        samples.append((time.perf_counter_ns() - started) / 1e6)
    return statistics.median(samples)


def main():
    home = Path(tempfile.mkdtemp(prefix="bench-sidebar-"))
    for name in ("HOME", "ZOV_DATA_HOME", "ZOV_CONFIG_HOME", "ZOV_CACHE_HOME", "ZOV_RUNTIME_HOME"):
        os.environ[name] = str(home / name.lower())
    apps = home / "apps"
    os.environ["ZOV_SERVER_APP_ROOTS"] = str(apps)
    from app.apps.code_zov import stores
    from app.apps.code_zov.ui_ipc import sidebar_window_state as sws
    from app.libs.durable_files import replace_file

    path = stores.get_preferences_store().path
    print(f"{'slots':>6} {'apps':>5} {'floor ms':>9} {'create+close ms':>16} {'ratio':>6} {'snapshot ms':>12}"
          f" {'ratio':>6}")
    for manifests in MANIFESTS:
        for number in range(manifests):
            folder = apps / f"app{number:03d}"
            folder.mkdir(parents=True, exist_ok=True)
            (folder / "manifest.json").write_text(json.dumps({"id": f"app{number:03d}", "name": f"App {number}"}))
        for slots in SLOTS:
            document = {f"url:{n:016x}": {"kind": "url", "host_id": f"url:{n:016x}", "url": f"http://127.0.0.1/{n}"}
                        for n in range(slots)}
            stores.get_preferences_store().update_preferences(ui={"sidebarWindowState": {"slots": document}})
            sws.get_sidebar_window_state()

            def floor():
                data = json.loads(path.read_bytes())
                replace_file(path, json.dumps(data, indent=2).encode("utf-8"), path.with_suffix(".bench"))

            def create_close():
                host = sws.create_sidebar_window({"kind": "url", "url": "/bench"})["window"]["host_id"]
                sws.close_sidebar_window({"host_id": host})

            base = median_ms(floor, ROUNDS)
            # one create and one close: two floors' worth of file work
            ours = median_ms(create_close, ROUNDS)
            snapshot = median_ms(sws.get_sidebar_window_state, ROUNDS)
            print(f"{slots:>6} {manifests:>5} {base:>9.2f} {ours:>16.2f} {ours / (2 * base):>6.1f}"
                  f" {snapshot:>12.2f} {snapshot / base:>6.1f}")


def through_worker(rounds):
    sys.path.insert(0, str(ROOT / "tests" / "e2e"))
    from apps_support import Api, start_apps_server
    from code_app_support import WORKER_DIR, start_code_app
    from conftest import base_env
    from ui_ipc_support import SidebarClient

    work = Path(tempfile.mkdtemp(prefix="bench-sidebar-worker-"))
    env = dict(base_env(work / "home"), PATH=f"{WORKER_DIR}:{os.environ['PATH']}", ZOV_SERVER_PORT="0")
    server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
    sidebar = None
    try:
        start_code_app(Api(server))
        sidebar = SidebarClient(server.url)
        sidebar.request("sidebar.register", {"client_id": "bench"})

        def answered(method, params=None):
            reply = sidebar.request(method, params or {})
            assert "result" in reply, reply
            return reply["result"]

        print(f"\nthrough the worker; {rounds} rounds; medians in ms, ratios to sidebar.cwd.get")
        print(f"{'slots':>6} {'cwd.get':>8} {'create+close':>13} {'ratio':>6} {'list':>8} {'ratio':>6}")
        stored = 0
        for slots in SLOTS:
            while stored < slots:
                answered("sidebar.window.create", {"kind": "url", "url": f"http://127.0.0.1/{stored}",
                                                   "host_id": f"url:{stored:016x}", "activate": False})
                stored += 1

            def create_close():
                host = answered("sidebar.window.create", {"kind": "url", "url": "/bench"})["window"]["host_id"]
                answered("sidebar.window.close", {"host_id": host})

            floor = median_ms(lambda: answered("sidebar.cwd.get"), rounds)
            ours = median_ms(create_close, rounds)
            listed = median_ms(lambda: answered("sidebar.windows.list"), rounds)
            # create plus close are two requests: two floors
            print(f"{slots:>6} {floor:>8.2f} {ours:>13.2f} {ours / (2 * floor):>6.1f} {listed:>8.2f}"
                  f" {listed / floor:>6.1f}")
    finally:
        if sidebar is not None:
            sidebar.close()
        server.stop()


if __name__ == "__main__":
    main()
    through_worker(ROUNDS)
