"""The code app's main module: the project root brought in line with the last active project, the
session record, the early start of the code intelligence, and the crash diagnostics. Each test runs
in its own interpreter, since the module's stores and hooks are per process."""

import json
import re

import pytest

from app.tests.worker_core.support import child_results, run_worker_child


def write_history(tmp_path, active):
    history = tmp_path / "data" / "code_zov" / "history.json"
    history.parent.mkdir(parents=True, exist_ok=True)
    history.write_text(json.dumps({"active_project": active}))


SYNC = """
from pathlib import Path
from app.apps.code_zov import diff_helper, edit_tracker, main
from app.apps.code_zov.explorer import project_root_state
from app.apps.code_zov.explorer.services import file_ops

calls = []
original_set = file_ops.set_project_root
def set_root(path):
    calls.append(["set_project_root", path])
    if FAIL_SET:
        raise OSError("cannot switch")
    return original_set(path)
file_ops.set_project_root = set_root
diff_helper.invalidate_diff_cache = lambda **kw: calls.append(["invalidate", str(kw["project_root"])])
edit_tracker.set_project_root = lambda root: calls.append(["edit_tracker", str(root)])
if CURRENT:
    project_root_state.set_project_root(CURRENT)
if FAIL_CLEANUP:
    def broken():
        raise OSError("cleanup broke")
    main.cleanup_orphaned_sidecars = broken
main._initialize_application_project()
report(calls)
report(str(project_root_state.get_project_root()))
sidecars = Path(main._CODE_ZOV_PATHS.project_sidecars_dir)
report(sorted(p.name.endswith(".json") for p in sidecars.iterdir()) if sidecars.exists() else [])
"""


def sync(tmp_path, active, current=None, fail_set=False, fail_cleanup=False):
    if active is not None:
        write_history(tmp_path, active)
    script = f"CURRENT = {current!r}\nFAIL_SET = {fail_set}\nFAIL_CLEANUP = {fail_cleanup}\n" + SYNC
    return child_results(run_worker_child(tmp_path, script))


def test_no_active_project_keeps_the_explorer_root(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    calls, root, sidecars = sync(tmp_path, None)
    assert calls == [["edit_tracker", str(home)]]
    assert root == str(home) and sidecars == []


def test_another_active_directory_becomes_the_root(tmp_path):
    active, current = tmp_path / "active", tmp_path / "current"
    active.mkdir()
    current.mkdir()
    calls, root, sidecars = sync(tmp_path, str(active), str(current))
    assert calls == [["set_project_root", str(active)], ["invalidate", str(active)], ["edit_tracker", str(active)]]
    assert root == str(active) and sidecars == [True]


def test_an_active_link_to_the_current_root_changes_nothing(tmp_path):
    current = tmp_path / "current"
    current.mkdir()
    (tmp_path / "link").symlink_to(current)
    calls, root, _ = sync(tmp_path, str(tmp_path / "link"), str(current))
    assert calls == [["edit_tracker", str(tmp_path / "link")]]
    assert root == str(current)


def test_an_active_file_is_no_root_but_has_a_session(tmp_path):
    current = tmp_path / "current"
    current.mkdir()
    (tmp_path / "notes.txt").write_text("x")
    calls, root, sidecars = sync(tmp_path, str(tmp_path / "notes.txt"), str(current))
    assert calls == [["edit_tracker", str(current)]]
    assert sidecars == [True]


def test_a_failing_switch_keeps_the_active_path_and_later_steps_run(tmp_path):
    active, current = tmp_path / "active", tmp_path / "current"
    active.mkdir()
    current.mkdir()
    calls, root, sidecars = sync(tmp_path, str(active), str(current), fail_set=True, fail_cleanup=True)
    assert calls == [["set_project_root", str(active)], ["edit_tracker", str(active)]]
    assert root == str(current) and sidecars == [True]


def test_the_session_record_counts_sessions(tmp_path):
    project = tmp_path / "p"
    project.mkdir()
    write_history(tmp_path, str(project))
    script = """
        from app.apps.code_zov import main
        for _ in range(3):
            sidecar = main.initialize_project_session()
        report(json.loads(sidecar.path.read_text())["session_count"])
        report(main.zov_pipe_dispatch(None) is None and main.zov_pipe_dispatch(frame()) is None)
        report([main.IGNORE_PATTERNS, str(main.AGENT_ICON_DIR)])
        from app.apps.code_zov import boot_snapshot_backend, code_server_runtime_hooks
        report([code_server_runtime_hooks._runtime_primer is main._prime_code_server_runtime,
                boot_snapshot_backend._watcher_availability.__name__,
                boot_snapshot_backend._editor_snapshot_builder.__name__])
    """
    count, dispatch, (patterns, icons), hooks = child_results(run_worker_child(tmp_path, script))
    assert count == 3 and dispatch is True
    assert patterns == [".git", "__pycache__", "node_modules", ".venv", "venv", ".pytest_cache", ".mypy_cache",
                        ".tox", "dist", "build", "*.egg-info", ".DS_Store"]
    assert icons == str(tmp_path / "data" / "code_zov" / "agent_icons")
    assert hooks == [True, "is_watchexec_available", "editor_runtime_build_connect_snapshot"]


EAGER = [
    ("web workers on", True, "True", [], ["[code_zov] eager code-server startup skipped: Monaco web-worker mode is active"]),
    ("nothing more to do", False, "True", [], []),
    ("primed", False, "False", ["HOME"], ["[code_zov] eager intelligence startup OK (project=HOME)"]),
    ("not a boolean", False, "'yes'", [], ["[code_zov] eager intelligence startup failed: await_early_intelligence answered str, not bool"]),
    ("priming fails", False, "False", ["HOME"], ["[code_zov] eager intelligence startup failed: no code-server"]),
]


@pytest.mark.parametrize("case, web_workers, early, primed, lines", EAGER, ids=[e[0] for e in EAGER])
def test_the_eager_start(tmp_path, case, web_workers, early, primed, lines):
    state = tmp_path / "config" / "code_zov" / "intelligence.json"
    state.parent.mkdir(parents=True)
    state.write_text(json.dumps({"version": 1, "webWorkersEnabled": web_workers, "codeServerInstallation": None}))
    (tmp_path / "home").mkdir()
    fails = case == "priming fails"
    script = f"""
        import asyncio
        from app.apps.code_zov import intelligence_bootstrap, intelligence_startup, main
        primed = []

        async def early(root):
            return {early}

        async def prime(root):
            primed.append(root)
            if {fails}:
                raise RuntimeError("no code-server")

        intelligence_bootstrap.await_early_intelligence = early
        intelligence_startup.prime_intelligence_runtime = prime
        asyncio.run(main._eager_start_code_server())
        report(primed)
    """
    done = run_worker_child(tmp_path, script)
    home = str(tmp_path / "home")
    assert child_results(done) == [[p.replace("HOME", home) for p in primed]]
    assert done.stdout.splitlines() == [line.replace("HOME", home) for line in lines]


def test_an_unreadable_intelligence_state_is_reported(tmp_path):
    state = tmp_path / "config" / "code_zov" / "intelligence.json"
    done = run_worker_child(tmp_path, f"""
        import asyncio
        from app.apps.code_zov import main
        open({str(state)!r}, "w").write('{{"version": 2}}')  # spoiled after the stores loaded
        asyncio.run(main._eager_start_code_server())
    """)
    assert done.stdout.splitlines() == [f"[code_zov] eager intelligence startup failed: Invalid intelligence state: {state}"]


CRASH_TAG = "[code_zov][crash_diag] "


def test_crash_diagnostics_for_threads_and_the_loop(tmp_path):
    done = run_worker_child(tmp_path, """
        import asyncio
        from app.apps.code_zov import main

        async def run():
            main._install_crash_diagnostics()
            main._install_loop_exception_handler()
            def fails():
                raise ValueError("thread broke")
            worker = threading.Thread(target=fails, name="T-broken")
            worker.start()
            worker.join()
            loop = asyncio.get_running_loop()
            main._thread_excepthook(threading.ExceptHookArgs((KeyError, KeyError("k"), None, None)))
            loop.call_exception_handler({"message": "only a future", "future": "FUTURE"})
            loop.call_exception_handler({"message": "boom", "exception": OSError("disk gone")})

        asyncio.run(run())
    """)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    tagged = [line for line in lines if line.startswith(CRASH_TAG)]
    assert tagged == [
        CRASH_TAG + "unhandled thread exception thread=T-broken exc=ValueError: thread broke",
        CRASH_TAG + "unhandled thread exception thread=None exc=KeyError: 'k'",
        CRASH_TAG + "asyncio exception message='only a future' task='FUTURE' exception=None",
        CRASH_TAG + "asyncio exception message='boom' task=None exception=OSError('disk gone')",
    ]
    assert lines[lines.index(tagged[0]) + 1] == "Traceback (most recent call last):"
    assert "ValueError: thread broke" in lines
    # The record with only a future: no traceback, then the default handler's own report.
    after_future = lines[lines.index(tagged[2]) + 1]
    assert not after_future.startswith("Traceback") and "only a future" in after_future
    assert "OSError: disk gone" in lines


def test_a_fault_dumps_every_thread(tmp_path):
    done = run_worker_child(tmp_path, """
        import asyncio, faulthandler
        from app.apps.code_zov import main

        async def run():
            main._install_crash_diagnostics()
            parked = threading.Event()
            threading.Thread(target=parked.wait, name="parked", daemon=True).start()
            time.sleep(0.1)
            faulthandler._sigsegv()

        asyncio.run(run())
    """)
    assert done.returncode != 0
    assert "Fatal Python error: Segmentation fault" in done.stderr
    assert len(re.findall(r"^(?:Current thread|Thread) 0x", done.stderr, re.MULTILINE)) >= 2, done.stderr
