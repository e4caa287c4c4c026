#!/usr/bin/python3
"""Editor open and save, p50 and p99 beside the direct work on the same file in python3: open = read,
decode, SHA-256; save = temporary file, write, fsync, rename, directory fsync. Ratios above 1 are the
cost over that work. Measured two ways:
- in process: the app's services (the open pipeline with the hub's payload reader, the save service
  with its durable write);
- through the whole stack: a python3-socketio editor window over WebSocket, the server's proxy, the
  real worker and the disk ("editor.open" and "editor.save" requests).

Run from the repository root: /usr/bin/python3 bench/editor_open_save.py [rounds] [inprocess|stack]
(ZOV_SERVER_BIN picks the server binary; the stack half needs the built worker.)
"""

import asyncio
import hashlib
import io
import os
import statistics
import sys
import tempfile
import time
from contextlib import redirect_stderr
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 50
HALVES = sys.argv[2:] or ["inprocess", "stack"]
ROOT = Path(__file__).resolve().parents[1]
CLIENT = "client_benchbenchbench"
OPENS = (64 * 1024, 384_000)
SAVES = (1_000_000, 8_000_000)


def percentiles(samples):
    ordered = sorted(samples)
    return statistics.median(ordered) / 1e6, ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] / 1e6


def direct_open(path):
    hashlib.sha256(Path(path).read_bytes().decode("utf-8").encode()).hexdigest()


def direct_save(path, text):
    from app.libs.durable_files import replace_file

    replace_file(Path(path).with_name("direct.txt"), text.encode())


async def timed_async(call):
    start = time.perf_counter_ns()
    await call()
    return time.perf_counter_ns() - start


def timed(call):
    start = time.perf_counter_ns()
    call()
    return time.perf_counter_ns() - start


async def run(project):
    from app.apps.code_zov.monaco_editor import editor_ws
    from app.apps.code_zov.monaco_editor.editor_backend_services.open_service import emit_editor_open_from_backend
    from app.apps.code_zov.monaco_editor.editor_backend_services.save_service import handle_editor_save_request

    async def nothing(*args, **kwargs):
        return None

    def record(project_path, abs_path, *, client_instance_id, reason):
        return {}, {}

    paths = dict(active_project=lambda: project, normalize_abs_path=editor_ws.editor_runtime_normalize_abs_path,
                 is_under_project=editor_ws.editor_runtime_is_under_project)
    for size in OPENS:
        path = os.path.join(project, f"open{size}.txt")
        Path(path).write_text("o" * size)

        def open_once():
            return emit_editor_open_from_backend({"path": path}, source_client="client_benchbenchbench",
                                                 request_id="bench", read_file_payload=editor_ws.editor_runtime_read_file_payload,
                                                 emit_editor_open=nothing, record_sidecar_open_file=record,
                                                 emit_open_state_changed=nothing, **paths)
        service = [await timed_async(open_once) for _ in range(ROUNDS)]
        direct = [timed(lambda: direct_open(path)) for _ in range(ROUNDS)]
        report(f"open {size} B", service, direct)
    for size in SAVES:
        path = os.path.join(project, f"save{size}.txt")
        text = "s" * size

        def save_once():
            async def snapshot(request_id):
                return {"path": path, "content": text}
            return handle_editor_save_request("client_benchbenchbench", {"path": path}, request_snapshot=snapshot,
                                              emit_to_room=nothing, notify_draft_state_changed=lambda p: None,
                                              record_save_sha=lambda p, s: None, **paths)
        service = [await timed_async(save_once) for _ in range(ROUNDS)]
        direct = [timed(lambda: direct_save(path, text)) for _ in range(ROUNDS)]
        report(f"save {size} B", service, direct)


def report(name, service, direct):
    p50, p99 = percentiles(service)
    d50, d99 = percentiles(direct)
    print(f"{name:22} {p50:8.3f} {p99:8.3f} {d50:9.3f} {d99:9.3f} {p50 / d50:8.2f}")


def header(title):
    print(f"{title}; {ROUNDS} rounds; ms")
    print(f"{'operation':22} {'p50':>8} {'p99':>8} {'direct50':>9} {'direct99':>9} {'ratio50':>8}")


def in_process():
    with tempfile.TemporaryDirectory(prefix="zov-bench-editor-") as root:
        for name in ("DATA", "CONFIG", "CACHE", "RUNTIME"):
            os.environ[f"ZOV_{name}_HOME"] = os.path.join(root, name.lower())
        os.environ["HOME"] = root
        project = os.path.join(root, "project")
        os.makedirs(project)
        with redirect_stderr(io.StringIO()):
            from app.apps.code_zov.stores import get_history_store

            get_history_store().set_active_project(project)
        header("in process")
        asyncio.run(run(project))


def whole_stack():
    sys.path.insert(0, str(ROOT / "tests" / "e2e"))
    from apps_support import Api, start_apps_server
    from code_app_support import WORKER_DIR, start_code_app
    from conftest import base_env
    from editor_channel_support import EditorClient, make_active_project

    with tempfile.TemporaryDirectory(prefix="zov-bench-editor-stack-") as root:
        work = Path(root)
        (work / "home").mkdir()
        project = work / "project"
        project.mkdir()
        env = dict(base_env(work / "home"), PATH=f"{WORKER_DIR}:{os.environ['PATH']}", ZOV_SERVER_PORT="0")
        make_active_project(env, project)
        server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
        try:
            start_code_app(Api(server))
            editor = EditorClient(server.url, CLIENT, transport="websocket")
            editor.wait(lambda m: m.get("method") == "editor.state.ssot")
            header("whole stack (WebSocket, proxy, worker, disk)")
            for size in OPENS:
                path = project / f"open{size}.txt"
                path.write_text("o" * size)

                def open_once():
                    assert "result" in editor.request("editor.open", {"path": str(path)})
                    with editor.changed:  # each answer carries the file: keep memory flat
                        editor.messages.clear()
                service = [timed(open_once) for _ in range(ROUNDS)]
                direct = [timed(lambda: direct_open(path)) for _ in range(ROUNDS)]
                report(f"open {size} B", service, direct)
            for size in SAVES:
                path = project / f"save{size}.txt"
                path.write_text("")
                texts = ["s" * size, "t" * size]
                service = []
                for number in range(ROUNDS):
                    text = texts[number % 2]
                    base = hashlib.sha256(path.read_bytes()).hexdigest()

                    def save_once():
                        answer = editor.request("editor.save", {"path": str(path), "content": text,
                                                                "base_sha256": base}, timeout=120)
                        assert answer.get("result", {}).get("ok") is True, answer
                    service.append(timed(save_once))
                    with editor.changed:
                        editor.messages.clear()
                direct = [timed(lambda: direct_save(path, texts[0])) for _ in range(ROUNDS)]
                report(f"save {size} B", service, direct)
            editor.close()
        finally:
            server.stop()


def main():
    if "inprocess" in HALVES:
        in_process()
    if "stack" in HALVES:
        whole_stack()


if __name__ == "__main__":
    main()
