#!/usr/bin/python3
"""Open-state fan-out through the real worker under zov-server, with 1, 8 and 32 connected windows
(python3-socketio "/ui_ipc" clients over WebSocket): the time from an open (the store's
`write_client_document_open`, then `publish_open_state_changed`) until the opening window's
"ui.host.activeFile.changed" arrives, p50 and p99, beside a bare `emit_code_zov_socketio` of the same
payloads to the same rooms. Then the store's open operation in process beside a bare JSON load and a
`durable_files.replace_file` of the same sidecar document. Both printed as ratios (above 1: ours costs
more).

Both ends read the system-wide monotonic clock, so send and arrival times compare across processes.

Run from the repository root: /usr/bin/python3 bench/open_state_fanout.py [rounds]
(ZOV_SERVER_BIN picks the server binary; needs the built worker.)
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
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 50
WINDOWS = (1, 8, 32)
FILES = 16
# between opens, so that one open's sends have reached every window before the next begins (the
# windows share one client process here)
PACE_S = {1: 0.02, 8: 0.08, 32: 0.25}

IMPORTS = """
import asyncio, time
from app.apps.code_zov.client_presentation import client_presentation_room
from app.apps.code_zov.open_state_backend import write_client_document_open
from app.apps.code_zov.open_state_events import _surface_payload, publish_open_state_changed
from app.apps.code_zov.socketio_runtime import emit_code_zov_socketio
from app.apps.code_zov.ui_ipc.rpc_contract import build_jsonrpc_notification
"""
MEASURE = """
opened, bare = {}, {}
state = foreground = None
for number in range(rounds):
    tag = f"{label}-o{number}"
    started = time.monotonic_ns()
    state, foreground = await asyncio.to_thread(write_client_document_open, project, files[number % len(files)],
                                                client)
    await publish_open_state_changed(state, client_foreground=foreground, request_id=tag)
    opened[tag] = started
    await asyncio.sleep(pace)
for number in range(rounds):
    tag = f"{label}-b{number}"
    started = time.monotonic_ns()
    surfaced = _surface_payload(state, source="bench", request_id=tag)
    await emit_code_zov_socketio("rpc", {"jsonrpc": "2.0", "method": "editor.openState.changed",
                                         "params": surfaced}, room="code_zov", namespace="/rpc/editor")
    await emit_code_zov_socketio("rpc.notify", build_jsonrpc_notification("ui.openState.changed", surfaced),
                                 room="ui_ipc", namespace="/ui_ipc")
    host = {"path": foreground["path"], "rel": foreground["rel"], "openState": dict(state),
            "clientForeground": dict(foreground), "secondaryContent": None, "source": "bench", "request_id": tag}
    await emit_code_zov_socketio("rpc.notify", build_jsonrpc_notification("ui.host.activeFile.changed", host),
                                 room=client_presentation_room(client), namespace="/ui_ipc")
    bare[tag] = started
    await asyncio.sleep(pace)
result = {"opened": opened, "bare": bare}
"""


def percentiles(samples):
    ordered = sorted(samples)
    return statistics.median(ordered) / 1e6, ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] / 1e6


def window_id(number):
    return f"client_w{number:011d}"


def fanout(rounds):
    from apps_support import Api, start_apps_server
    from code_app_support import WORKER_DIR, RuntimeDebug, start_code_app
    from conftest import base_env
    from editor_channel_support import make_active_project
    from ui_ipc_support import UiClient

    class Window(UiClient):
        """Keeps the arrival time of each host notice by its request id."""

        def __init__(self, *args, **kwargs):
            self.arrived = {}
            super().__init__(*args, **kwargs)

        def _received(self, data):
            now = time.monotonic_ns()
            super()._received(data)
            message = self.messages[-1]
            if message.get("method") == "ui.host.activeFile.changed":
                self.arrived[message["params"].get("request_id")] = now

    with tempfile.TemporaryDirectory(prefix="zov-bench-open-state-") as root:
        work = Path(root)
        (work / "home").mkdir()
        project = work / "project"
        project.mkdir()
        files = []
        for number in range(FILES):
            path = project / f"f{number}.py"
            path.write_text(f"# {number}\n")
            files.append(str(path))
        env = dict(base_env(work / "home"), PATH=f"{WORKER_DIR}:{os.environ['PATH']}", ZOV_SERVER_PORT="0",
                   ZOV_RUNTIME_DEBUG="1", ZOV_RUNTIME_HOME=str(work / "runtime"))
        make_active_project(env, project)
        server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
        try:
            start_code_app(Api(server))
            server.runtime_dir = work / "runtime"
            debug = RuntimeDebug(server, server.runtime_dir)
            print(f"fan-out; {rounds} opens per row; ms from the open to the window's host notice")
            print(f"{'windows':8} {'p50':>8} {'p99':>8} {'bare50':>8} {'bare99':>8} {'ratio50':>8} {'ratio99':>8}")
            windows = []
            for count in WINDOWS:
                while len(windows) < count:
                    windows.append(Window(server.url, f"client_instance_id={window_id(len(windows))}"))
                label = f"w{count}"
                sent = debug.eval_bound(IMPORTS, MEASURE, rounds=rounds, label=label, project=str(project),
                                        files=files, client=window_id(0), pace=PACE_S[count])
                deadline = time.monotonic() + 30
                receiver = windows[0]
                while time.monotonic() < deadline and not all(tag in receiver.arrived for kind in sent.values()
                                                              for tag in kind):
                    time.sleep(0.05)
                opened = [receiver.arrived[tag] - start for tag, start in sent["opened"].items()]
                bare = [receiver.arrived[tag] - start for tag, start in sent["bare"].items()]
                p50, p99 = percentiles(opened)
                b50, b99 = percentiles(bare)
                print(f"{count:8} {p50:8.3f} {p99:8.3f} {b50:8.3f} {b99:8.3f} {p50 / b50:8.2f} {p99 / b99:8.2f}")
            for window in windows:
                window.close()
        finally:
            server.stop()


def store(rounds):
    with tempfile.TemporaryDirectory(prefix="zov-bench-open-state-store-") as root:
        for name in ("DATA", "CONFIG", "CACHE", "RUNTIME"):
            os.environ[f"ZOV_{name}_HOME"] = os.path.join(root, name.lower())
        os.environ["HOME"] = root
        project = Path(root) / "project"
        project.mkdir()
        files = []
        for number in range(FILES):
            path = project / f"f{number}.py"
            path.write_text(f"# {number}\n")
            files.append(str(path))
        from app.apps.code_zov.open_state_backend import write_client_document_open
        from app.apps.code_zov.project_sidecar import ProjectSidecar
        from app.libs.durable_files import replace_file

        for number in range(32):  # the sidecar of a project with 32 windows and full recents
            write_client_document_open(str(project), files[number % FILES], window_id(number),
                                       require_existing_sidecar=False)
        sidecar = ProjectSidecar.get_sidecar_path(str(project))
        copy = sidecar.with_name("bare-copy.json")
        ours, bare = [], []
        for number in range(rounds):
            started = time.perf_counter_ns()
            write_client_document_open(str(project), files[number % FILES], window_id(number % 32))
            ours.append(time.perf_counter_ns() - started)
            started = time.perf_counter_ns()
            document = json.loads(sidecar.read_bytes())
            replace_file(copy, json.dumps(document).encode())
            bare.append(time.perf_counter_ns() - started)
        p50, p99 = percentiles(ours)
        b50, b99 = percentiles(bare)
        print(f"store open ({sidecar.stat().st_size} B sidecar; {rounds} rounds): ours p50 {p50:.3f} ms p99 "
              f"{p99:.3f} ms; bare load + replace_file p50 {b50:.3f} ms p99 {b99:.3f} ms; "
              f"ratio50 {p50 / b50:.2f} ratio99 {p99 / b99:.2f}")


def main():
    fanout(ROUNDS)
    store(ROUNDS)


if __name__ == "__main__":
    main()
