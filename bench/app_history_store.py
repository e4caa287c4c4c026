#!/usr/bin/python3
"""The app's state stores.

Project open: two `lookup_project` calls and `build_state_payload` (git status cached) on a history of
1,000 projects whose active one holds 50 drafts of 100 KB, beside `json.loads` of the same files.

Loop stall per change: how long one change holds the calling thread (on the app's loop, the loop
stall) for `touch_file`, `update_file_scroll_line` and `upsert_cached_document` of the history store
and `update_preferences` of the preferences store, each beside a bare `replace_file` of the same
bytes in the same folder. Ratios above 1 are the store's cost over the bare durable write.

Run from the repository root: /usr/bin/python3 bench/app_history_store.py [changes]
"""

import io
import os
import statistics
import sys
import tempfile
import time
from contextlib import redirect_stderr
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

CHANGES = int(sys.argv[1]) if len(sys.argv) > 1 else 200
DRAFTS = 50
DRAFT_BYTES = 100_000
PROJECTS = 1000
OPENS = 50


def timed(call):
    start = time.perf_counter_ns()
    call()
    return time.perf_counter_ns() - start


def bare(target, payload):
    from app.libs.durable_files import replace_file

    scratch = target.with_name(target.name + ".bench")
    return timed(lambda: replace_file(scratch, payload))


def project_open(root, history, preferences, project):
    import json

    from app.apps.code_zov.explorer.services import file_ops
    from app.apps.code_zov.main_page.backend.project_service import ProjectServiceDeps, lookup_project
    from app.apps.code_zov.main_page.backend.state_payload import StatePayloadDeps, build_state_payload
    from app.apps.code_zov.project_sidecar import ProjectSidecar
    from app.apps.code_zov.worker_services.git_service import snapshot_cache

    with redirect_stderr(io.StringIO()):
        for n in range(PROJECTS - 1):
            os.makedirs(root / "projects" / f"p{n}")
            history.touch_project(str(root / "projects" / f"p{n}"))
        history.touch_project(project)
        history.set_active_project(project)
    # A cached git status, as the explorer leaves it; the payload never asks the server.
    key = snapshot_cache._snapshot_cache_key(project)
    snapshot_cache._SNAPSHOT_CACHE[key] = snapshot_cache.GitSnapshotCacheEntry(snapshot={
        "staged": [f"d{n}.py" for n in range(10)], "unstaged": [], "untracked": []}, dirty=False)
    state_deps = StatePayloadDeps(history=history, preferences=preferences, set_project_root=file_ops.set_project_root,
                                  is_git_repository=lambda path: False, get_commit_info=lambda path, ref: None,
                                  format_label=history.format_label)
    never = lambda *args: None  # noqa: E731
    deps = ProjectServiceDeps(history=history, get_project_root=file_ops.get_project_root,
                              set_project_root=file_ops.set_project_root, invalidate_diff_cache=never,
                              set_edit_tracker_project_root=never, close_active_terminal_sockets=never,
                              stop_diagnostics_bridge=never, terminate_adapter_shell=never, emit_sidebar_cwd_set=never,
                              build_state_payload=lambda: build_state_payload(state_deps), create_project=never,
                              format_label=history.format_label, get_sidecar_path=ProjectSidecar.get_sidecar_path)
    files = [history.path, ProjectSidecar.get_sidecar_path(project),
             *ProjectSidecar.get_sidecar_path(project).parent.glob("*.drafts.json")]

    def service_open():
        lookup_project(deps, project)
        deps.build_state_payload()
        lookup_project(deps, project)

    def bare_open():
        for path in files:
            json.loads(Path(path).read_bytes())

    with redirect_stderr(io.StringIO()):
        service_ns = [timed(service_open) for _ in range(OPENS)]
    bare_ns = [timed(bare_open) for _ in range(OPENS)]
    service_ms, bare_ms = statistics.median(service_ns) / 1e6, statistics.median(bare_ns) / 1e6
    size = sum(Path(path).stat().st_size for path in files) // 1024
    print(f"project open ({PROJECTS} projects, {DRAFTS} drafts, {size} KB of state), median ms")
    print(f"{'open':26} {'service':>8} {'loads':>8} {'ratio':>6}")
    print(f"{'lookup+payload+lookup':26} {service_ms:8.3f} {bare_ms:8.3f} {service_ms / bare_ms:6.2f}")
    print()


def main():
    with tempfile.TemporaryDirectory(prefix="zov-bench-history-") as root:
        root = Path(root)
        for name in ("DATA", "CONFIG", "CACHE", "RUNTIME"):
            os.environ[f"ZOV_{name}_HOME"] = str(root / name.lower())
        os.environ["HOME"] = str(root)
        from app.apps.code_zov.history_store import HistoryStore
        from app.apps.code_zov.preferences_store import PreferencesStore
        from app.apps.code_zov.project_sidecar import ProjectSidecar

        history, preferences = HistoryStore(), PreferencesStore()
        project = str(root / "project")
        os.makedirs(project)
        content = "x" * DRAFT_BYTES
        with redirect_stderr(io.StringIO()):
            for n in range(DRAFTS):  # a project as heavy as the project-open case
                history.upsert_cached_document(project, f"{project}/d{n}.py", content, "b", "r", "s", "sr", 1, 2)
        project_open(root, history, preferences, project)
        sidecar = ProjectSidecar.get_sidecar_path(project)
        cases = {
            "touch_file": (lambda n: history.touch_file(project, f"{project}/f{n}.py"), history.path),
            "update_file_scroll_line": (lambda n: history.update_file_scroll_line(project, f"{project}/f.py", n + 1),
                                        sidecar),
            "upsert_cached_document": (lambda n: history.upsert_cached_document(
                project, f"{project}/d{n % DRAFTS}.py", content + str(n), "b", "r", "s", "sr", 1, 2), sidecar),
            "update_preferences": (lambda n: preferences.update_preferences(editor={"wordWrap": n % 2 == 0}),
                                   preferences.path),
        }
        print(f"{CHANGES} changes each; project sidecar of {sidecar.stat().st_size // 1024} KB; median ms")
        print(f"{'change':26} {'store':>8} {'bare':>8} {'ratio':>6}")
        for name, (change, target) in cases.items():
            store_ns, bare_ns = [], []
            with redirect_stderr(io.StringIO()):
                for n in range(CHANGES):
                    store_ns.append(timed(lambda: change(n)))
                    bare_ns.append(bare(target, target.read_bytes()))
            store_ms, bare_ms = statistics.median(store_ns) / 1e6, statistics.median(bare_ns) / 1e6
            print(f"{name:26} {store_ms:8.3f} {bare_ms:8.3f} {store_ms / bare_ms:6.2f}")


if __name__ == "__main__":
    main()
