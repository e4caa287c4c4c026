#!/usr/bin/python3
"""Sidebar window operations in process, on the real preferences store in a temporary home:
`create_sidebar_window` plus `close_sidebar_window` of one URL window, and `get_sidebar_window_state`,
with 10, 100 and 500 stored windows and 10 and 50 app manifests, beside the persistence floor: a bare
JSON load of the same preferences file plus a flushed atomic save of it (`durable_files.replace_file`).
Printed as medians and as ratios to the floor (above 1: ours costs more).

Run from the repository root: /usr/bin/python3 bench/sidebar_windows.py [rounds]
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


if __name__ == "__main__":
    main()
