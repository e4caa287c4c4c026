#!/usr/bin/python3
"""Run-profile state for a browser window, through the real worker under zov-server: the time from
a foreground change (an editor window opens a file, "editor.open") until that client's
"ui.runProfile.state.changed" for the file arrives on its "/ui_ipc" connection, with 1, 20 and 200
run profiles (globs and folder patterns), beside a trivial "/ui_ipc" request round trip on the same
connection. Then the projection in process (`build_run_profile_state_projection`) beside the bare
work it stands on: `json.load` of the same file, `fnmatch.fnmatchcase` of every glob and
`os.path.isdir` of every folder pattern. Medians and p95, and their ratios (above 1: ours costs more).

Run from the repository root: /usr/bin/python3 bench/run_profile_state.py [rounds]
(ZOV_SERVER_BIN picks the server binary; needs the built worker.)
"""

import asyncio
import fnmatch
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 40
COUNTS = (1, 20, 200)
FILES = 8
CLIENT = "client_benchrunprof1"


def profiles(count):
    made = []
    for number in range(count):
        include = [f"pkg{number}/**", f"*.x{number}", f"dir{number}"] if number else ["*.py", "src/**"]
        made.append({"profileId": f"p{number}", "runner": "python", "include": include, "exec": "main.py"})
    return made


def make_project(root, count):
    project = root / f"project{count}"
    (project / ".code_zov").mkdir(parents=True)
    for number in range(count):
        if number % 2:
            (project / f"dir{number}").mkdir()
    files = []
    for number in range(FILES):
        path = project / f"f{number}.py"
        path.write_text(f"# {number}\n")
        files.append(path)
    (project / ".code_zov" / "run_profiles.json").write_text(json.dumps({"version": 1, "profiles": profiles(count)}))
    return project, files


def stats(samples):
    ordered = sorted(samples)
    return statistics.median(ordered) / 1e6, ordered[min(len(ordered) - 1, int(len(ordered) * 0.95))] / 1e6


def whole_stack(rounds, work):
    from apps_support import Api, start_apps_server
    from code_app_support import WORKER_DIR, start_code_app
    from conftest import base_env
    from editor_channel_support import EditorClient, make_active_project
    from ui_ipc_support import UiClient

    env = dict(base_env(work / "home"), PATH=f"{WORKER_DIR}:{os.environ['PATH']}", ZOV_SERVER_PORT="0")
    print(f"foreground change to the client's run-profile state; {rounds} rounds; ms")
    print(f"{'profiles':8} {'p50':>8} {'p95':>8} {'rtt50':>8} {'rtt95':>8} {'ratio50':>8} {'ratio95':>8}")
    for count in COUNTS:
        project, files = make_project(work, count)
        make_active_project(env, project)
        server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
        try:
            start_code_app(Api(server))
            editor, ui = EditorClient(server.url, CLIENT), UiClient(server.url, f"client_instance_id={CLIENT}")
            changes, trips = [], []
            for number in range(rounds):
                path = str(files[number % FILES])
                seen = len(ui.messages)
                started = time.monotonic_ns()
                editor.request("editor.open", {"path": path})
                with ui.changed:
                    assert ui.changed.wait_for(lambda: any(
                        m.get("method") == "ui.runProfile.state.changed" and m["params"].get("path") == path
                        and m["params"].get("source") == "client_foreground" for m in ui.messages[seen:]), 30)
                changes.append(time.monotonic_ns() - started)
                started = time.monotonic_ns()
                ui.request("ui.bench.unknown")
                trips.append(time.monotonic_ns() - started)
            editor.close()
            ui.close()
        finally:
            server.stop()
        p50, p95 = stats(changes)
        r50, r95 = stats(trips)
        print(f"{count:8} {p50:8.3f} {p95:8.3f} {r50:8.3f} {r95:8.3f} {p50 / r50:8.2f} {p95 / r95:8.2f}")


def in_process(rounds, work):
    os.environ["ZOV_DATA_HOME"] = str(work / "data-in-process")
    from app.apps.code_zov.run_profile_state import build_run_profile_state_projection
    from app.apps.code_zov.stores import get_history_store

    print(f"projection in process; {rounds} rounds; ms")
    print(f"{'profiles':8} {'p50':>8} {'p95':>8} {'bare50':>8} {'bare95':>8} {'ratio50':>8} {'ratio95':>8}")
    for count in COUNTS:
        project, files = make_project(work / "in-process", count)
        get_history_store().set_active_project(str(project))
        config = project / ".code_zov" / "run_profiles.json"
        ours, bare = [], []

        async def measure():
            for number in range(rounds):
                path = str(files[number % FILES])
                started = time.perf_counter_ns()
                await build_run_profile_state_projection({"path": path})
                ours.append(time.perf_counter_ns() - started)
                started = time.perf_counter_ns()
                with open(config, encoding="utf-8") as file:
                    data = json.load(file)
                relative = os.path.relpath(path, project)
                for profile in data["profiles"]:
                    for pattern in profile["include"]:
                        if any(mark in pattern for mark in "*?["):
                            fnmatch.fnmatchcase(relative, pattern)
                        else:
                            os.path.isdir(os.path.join(project, pattern))
                bare.append(time.perf_counter_ns() - started)

        asyncio.run(measure())
        p50, p95 = stats(ours)
        b50, b95 = stats(bare)
        print(f"{count:8} {p50:8.3f} {p95:8.3f} {b50:8.3f} {b95:8.3f} {p50 / b50:8.2f} {p95 / b95:8.2f}")


def main():
    with tempfile.TemporaryDirectory(prefix="zov-bench-run-profiles-") as root:
        work = Path(root)
        (work / "home").mkdir()
        whole_stack(ROUNDS, work)
        in_process(ROUNDS, work)


if __name__ == "__main__":
    main()
