"""The code app's main module: its start and stop hooks, the work it does once per worker before it
reports ready (crash diagnostics, the explorer's root brought in line with the last active project,
the project's session record, the early start of the code intelligence), and the hooks it hands the
boot snapshot and the language back end while it loads."""

import asyncio
import faulthandler
import os
import sys
import threading
import traceback
from pathlib import Path
from typing import Any

from app.apps.code_zov import diff_helper, edit_tracker, extension_registry, sidecar_profile, write_temporaries
from app.apps.code_zov.boot_snapshot_backend import configure_boot_snapshot_dependencies
from app.apps.code_zov.code_server_runtime_hooks import set_code_server_runtime_primer
from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.explorer.services.render_state import register_explorer_render_state_bus_handlers
from app.apps.code_zov.diagnostics_events import register_diagnostics_event_bus_handlers
from app.apps.code_zov.extension_events import register_extension_event_bus_handlers
from app.apps.code_zov.file_tabs_projection import register_file_tabs_projection_handlers
from app.apps.code_zov.git_state_follower import start_following_git_state, stop_following_git_state
from app.apps.code_zov.intelligence_state import IntelligenceStateStore
from app.apps.code_zov.monaco_editor.editor_ws import editor_runtime_build_connect_snapshot
from app.apps.code_zov.monaco_editor.editor_ws.git_baselines import register_git_baselines_push_handlers
from app.apps.code_zov.monaco_editor.editor_ws.saves_elsewhere import register_saves_elsewhere_handlers
from app.apps.code_zov.open_state_events import register_open_state_event_bus_handlers
from app.apps.code_zov.project_sidecar import ProjectSidecar, cleanup_orphaned_sidecars
from app.apps.code_zov.run_profile_events import register_run_profile_event_bus_handlers
from app.apps.code_zov.run_profile_surfaces import register_run_profile_surface_event_handlers
from app.apps.code_zov.sidebar_window_events import register_sidebar_window_event_bus_handlers
from app.apps.code_zov.start_project import apply_start_project
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.watchexec_shell_manager import is_watchexec_available
from app.apps.code_zov.workspace_events import register_restored_path_followers
from app.libs.log_lines import log_line
from app.libs.pipe_protocol import PipeEnvelope
from app.libs.private_files import narrow_to_owner

IGNORE_PATTERNS = [
    ".git", "__pycache__", "node_modules", ".venv", "venv", ".pytest_cache", ".mypy_cache", ".tox", "dist",
    "build", "*.egg-info", ".DS_Store",
]
_CODE_ZOV_PATHS = code_zov_paths()
AGENT_ICON_DIR = _CODE_ZOV_PATHS.agent_icons_dir
_history_store = get_history_store()

CRASH_TAG = "[code_zov][crash_diag] "
# The loop answers the page while threads run Python work (a terminal's screen rebuilt, a diff): at
# the interpreter's default of 5 ms, each time the loop gives the lock up it may wait that long to get
# it back, and an editor open took three times as long beside a terminal's replay.
INTERPRETER_SWITCH_SECONDS = 0.0005


# -------------------------------------------------------------------------------- start and stop

async def zov_app_start() -> None:
    sys.setswitchinterval(INTERPRETER_SWITCH_SECONDS)
    _install_crash_diagnostics()
    _install_loop_exception_handler()
    from app.apps.code_zov.worker_services.runtime import start_worker_runtime

    # before the bus is bound, so that no open-state, file-tab, sidebar window, comparison, explorer or
    # run profile fact goes unannounced
    register_explorer_render_state_bus_handlers()
    register_run_profile_event_bus_handlers()
    register_run_profile_surface_event_handlers()
    register_open_state_event_bus_handlers()
    register_file_tabs_projection_handlers()
    register_sidebar_window_event_bus_handlers()
    register_git_baselines_push_handlers()
    register_saves_elsewhere_handlers()
    register_extension_event_bus_handlers()
    register_diagnostics_event_bus_handlers()
    register_restored_path_followers()
    await start_worker_runtime(_initialize_application_project, _eager_start_code_server)
    start_following_git_state()
    sidecar_profile.emit_window("worker_start")


async def zov_app_stop() -> None:
    from app.apps.code_zov.worker_services.runtime import stop_worker_runtime

    stop_following_git_state()
    await stop_worker_runtime()


def zov_pipe_dispatch(envelope: PipeEnvelope) -> None:
    """The app serves no pipe method of its own yet; the pipe runtime answers each such request as
    an unknown method."""
    return None


# ------------------------------------------------------------------------- the project at start

def _initialize_application_project() -> None:
    """Blocking; each step on its own, an ordinary failure of one dropped so that the next runs."""
    # Earlier versions left the app's folders 0755 and its files 0644, drafts and history included.
    narrow_to_owner(*_CODE_ZOV_PATHS.own_folders)
    try:
        write_temporaries.keep_records(_CODE_ZOV_PATHS.pending_writes_dir)
    except Exception:
        pass
    try:
        apply_start_project(_history_store)
    except Exception as error:
        _say(f"[code_zov] start project not opened: {error}")
    try:
        edit_tracker.set_project_root(_ensure_project_root_synced())
    except Exception:
        pass
    try:
        cleanup_orphaned_sidecars()
    except Exception:
        pass
    try:
        initialize_project_session()
    except Exception:
        pass
    try:
        # The extensions installed or removed while the app was not running, and the settings gate
        # code-server reads, brought up to date.
        extension_registry.ensure_registry_and_gate()
    except Exception as error:
        _say(f"[code_zov] extension registry not rebuilt: {error}")


def _ensure_project_root_synced() -> Path | str:
    """The explorer's root, moved to the last active project when that is another directory."""
    active = _history_store.get_active_project()
    if not active or not os.path.isdir(active):
        return file_ops.get_project_root()
    current = file_ops.get_project_root()
    try:
        if os.path.realpath(active) != os.path.realpath(current):
            root = file_ops.set_project_root(str(active))
            diff_helper.invalidate_diff_cache(project_root=root)
            return root
        return active
    except Exception:
        return active


def initialize_project_session() -> ProjectSidecar | None:
    active = _history_store.get_active_project()
    if not active or not os.path.exists(active):
        return None
    sidecar = ProjectSidecar.load_or_create(str(active))
    sidecar.increment_session()
    sidecar.prune_clean_drafts()
    sidecar.save()
    return sidecar


async def _eager_start_code_server() -> None:
    try:
        state = IntelligenceStateStore().read()
        if state.web_workers_enabled:
            _say("[code_zov] eager code-server startup skipped: Monaco web-worker mode is active")
            return
        root = str(file_ops.get_project_root())
        if not root:
            return
        from app.apps.code_zov.intelligence_bootstrap import await_early_intelligence

        done = await await_early_intelligence(root)
        if not isinstance(done, bool):
            raise TypeError(f"await_early_intelligence answered {type(done).__name__}, not bool")
        if done:
            return
        await _prime_code_server_runtime(root)
        _say(f"[code_zov] eager intelligence startup OK (project={root})")
    except Exception as error:  # cancellation passes through
        _say(f"[code_zov] eager intelligence startup failed: {error}")


async def _prime_code_server_runtime(project_root: str) -> None:
    if not isinstance(project_root, str):
        raise TypeError(f"project_root must be text, not {type(project_root).__name__}")
    from app.apps.code_zov.intelligence_startup import prime_intelligence_runtime

    await prime_intelligence_runtime(project_root)


def _say(line: str) -> None:
    log_line(line)


# ----------------------------------------------------------------------------- crash diagnostics

_previous_loop_handler: Any = None


def _install_crash_diagnostics() -> None:
    try:
        faulthandler.enable(file=sys.stderr, all_threads=True)
    except Exception as error:
        _crash_line(f"faulthandler enable failed: {error!r}")
    threading.excepthook = _thread_excepthook


def _install_loop_exception_handler() -> None:
    global _previous_loop_handler
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:
        return
    _previous_loop_handler = loop.get_exception_handler()
    loop.set_exception_handler(_handle_loop_exception)


def _thread_excepthook(args: threading.ExceptHookArgs) -> None:
    try:
        name = getattr(args.thread, "name", None) if args.thread is not None else None
        _crash_line(f"unhandled thread exception thread={name} exc={args.exc_type.__name__}: {args.exc_value}")
        traceback.print_exception(args.exc_type, args.exc_value, args.exc_traceback, file=sys.stderr)
        sys.stderr.flush()
    except Exception:
        pass


def _handle_loop_exception(loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
    try:
        message = context.get("message")
        exception = context.get("exception")
        task = context.get("task") or context.get("future")
        _crash_line(f"asyncio exception message={message!r} task={task!r} exception={exception!r}")
        if isinstance(exception, BaseException):
            traceback.print_exception(type(exception), exception, exception.__traceback__, file=sys.stderr)
            sys.stderr.flush()
    except Exception:
        pass
    if _previous_loop_handler is not None:
        _previous_loop_handler(loop, context)
    else:
        loop.default_exception_handler(context)


def _crash_line(text: str) -> None:
    log_line(CRASH_TAG + text, stderr=True)


# ------------------------------------------------------------------------------ hooks at import

set_code_server_runtime_primer(_prime_code_server_runtime)
configure_boot_snapshot_dependencies(
    editor_snapshot_builder=editor_runtime_build_connect_snapshot,
    watcher_availability=is_watchexec_available,
)
