"""The comparison the editors show: the project's diff base announced to every editor and to the UI,
then each window's foreground file with its baseline. A push that is overtaken (another project, a
new diff base, a caller's predicate) stops before its next send. A window that brings another file to
the front, a new diff base and a new git status each start a push, which overtakes the one before."""

import asyncio
import importlib
import time
from collections.abc import Callable, Mapping
from typing import Any

from app.apps.code_zov.monaco_editor.editor_ws import state
from app.apps.code_zov.monaco_editor.editor_ws.context import _active_project, _is_under_project, _normalize_abs_path
from app.apps.code_zov.monaco_editor.editor_ws.external_changes import _read_disk_text
from app.apps.code_zov.monaco_editor.editor_ws.routing import editor_runtime_emit_room_event, emit_ui_ipc_editor_notice
from app.apps.code_zov.open_state_backend import list_client_foregrounds
from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType, WorkerEvent
from app.libs.log_lines import log_line, trace_line
from app.libs.pipe_runtime import PipeCallError

LOG_PREFIX = "[git_baselines_push] "
PUSH_FACTS = (EventType.ClientForegroundChanged, EventType.GitDiffBaseChanged, EventType.GitSnapshotChanged)
NOT_A_REPOSITORY = "git.notRepository"

# A project without a repository is an ordinary state, not a fault: its failure is told once per
# project in a worker's run, every other failure each time. Touched on the loop only.
_told_not_a_repository: set[str] = set()

# Each fact's push is current until the next fact starts another. Touched on the loop only.
_push_generation = 0
_push_tasks: set[asyncio.Task] = set()
_push_handlers_registered = False


def _line(text: str) -> None:
    log_line(LOG_PREFIX + text, stderr=True)


def _trace(text: str) -> None:
    trace_line(LOG_PREFIX + text, stderr=True)


def _always_current() -> bool:
    return True


def _comparison() -> Any:
    # Looked up when used, so the comparison module may be replaced or loaded late.
    return importlib.import_module("app.apps.code_zov.comparison_backend")


def _ref(project: str) -> str:
    return state._history_store.get_diff_base(project) or "HEAD"


def _checked(is_current: Callable[[], bool]) -> bool:
    answer = is_current()
    if not isinstance(answer, bool):
        raise TypeError(f"is_current must answer a truth value, not {type(answer).__name__}")
    return answer


def _mapping(value: Any, what: str) -> Mapping[str, Any]:
    if not isinstance(value, Mapping):
        raise TypeError(f"{what} must be a mapping, not {type(value).__name__}")
    return value


async def broadcast_git_baselines_for_active_file(*, is_current: Callable[[], bool] = _always_current) -> bool:
    _trace("broadcast_git_baselines_for_active_file called")
    project = _active_project()
    if not project or not _checked(is_current):
        _trace("no active project, skipping")
        return False
    revision = time.monotonic_ns() // 1000
    ref = _ref(project)

    def fresh() -> bool:
        return _active_project() == project and _checked(is_current) and _ref(project) == ref

    await editor_runtime_emit_room_event("editor:comparison_changed",
                                         {"projectPath": project, "ref": ref, "revision": revision})
    comparison = _mapping(await asyncio.to_thread(_comparison().comparison_state, project), "the comparison state")
    if not fresh():
        return False
    await emit_ui_ipc_editor_notice("comparison_changed", comparison)
    if not _checked(is_current) or comparison.get("mode") == "plain":
        return False
    foregrounds = list_client_foregrounds(project, reason="git_baselines_push")
    if not foregrounds:
        _trace("no client foregrounds, skipping")
        return False
    sent = False
    baselines: dict[str, Mapping[str, Any]] = {}
    try:
        for record in foregrounds:
            record = _mapping(record, "a foreground record")
            if not _checked(is_current):
                return False
            abs_path = _normalize_abs_path(record.get("path") or "")
            if not abs_path or not _is_under_project(project, abs_path):
                continue
            baseline = baselines.get(abs_path)
            if baseline is None:
                baseline = _mapping(await asyncio.to_thread(_comparison().selected_baseline, project, abs_path,
                                                            _read_disk_text), "a baseline")
                baselines[abs_path] = baseline
            if not fresh():
                return False
            client_instance_id = record.get("clientInstanceId")
            if not isinstance(client_instance_id, str):
                raise TypeError("a foreground record needs its clientInstanceId")
            await editor_runtime_emit_room_event("editor:git_baselines", baseline,
                                                 client_instance_id=client_instance_id)
            sent = True
    except Exception as error:
        if isinstance(error, PipeCallError) and error.code == NOT_A_REPOSITORY:
            if project in _told_not_a_repository:
                return False
            _told_not_a_repository.add(project)
        _line(f"FAILED: {error}")
        return False
    return sent


def _git_head_text(project_root: str, abs_path: str) -> str | None:
    return _comparison().committed_text(project_root, abs_path, "HEAD")


editor_runtime_git_head_text = _git_head_text


async def _push_while_current(generation: int, cause: str) -> None:
    try:
        await broadcast_git_baselines_for_active_file(is_current=lambda: _push_generation == generation)
    except asyncio.CancelledError:
        raise
    except Exception as error:
        _line(f"push after {cause} failed: {error}")


async def _push_after_fact(event: WorkerEvent) -> None:
    """Starts a push without holding up the bus; the push before it stops at its next check."""
    global _push_generation
    _push_generation += 1
    task = asyncio.get_running_loop().create_task(_push_while_current(_push_generation, event.type),
                                                  name="git_baselines_push")
    _push_tasks.add(task)
    task.add_done_callback(_push_tasks.discard)


def register_git_baselines_push_handlers() -> None:
    global _push_handlers_registered
    if _push_handlers_registered:
        return
    for event_type in PUSH_FACTS:
        event_bus.subscribe(event_type, _push_after_fact)
    _push_handlers_registered = True
