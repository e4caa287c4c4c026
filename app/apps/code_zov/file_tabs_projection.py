"""Decorations of the editor's file tabs for the current project: diagnostic counts, unsaved drafts and
git status of each recent file, rebuilt whenever one of those facts or the open state changes and
sent to every UI client; and, built from the same facts on a window's request, those of the other
files its tabs show.

One run per project at a time, coalescing without a timer: requests that arrive during a build cost
exactly one further build. The build reads the sidecar and the git snapshot (the cached one, else a
live read) on a worker thread, from copies made on the loop. Only one project's facts are held; a
fact for another project drops them."""

import asyncio
import logging
import math
import os
import re
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any

from app.apps.code_zov.explorer.services.git_comparison import actual_flags
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.ui_ipc.rpc_contract import UI_IPC_RPC_NOTIFICATION_FILE_TABS_DECORATIONS_CHANGED
from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType
from app.apps.code_zov.worker_services.git_service.snapshot import get_snapshot
from app.apps.code_zov.worker_services.git_service.snapshot_cache import get_cached_snapshot

logger = logging.getLogger(__name__)

JsonObject = dict[str, Any]
ProjectionEmitter = Callable[[str, JsonObject], Awaitable[Any]]

MAX_ITEMS = 12
# What a window may ask the decorations of at once: its tabs, each a path.
MAX_ASKED_PATHS = 1000
MAX_PATH_LENGTH = 4096
SEVERITY_ERROR = 8
SEVERITY_WARNING = 4
TASK_PREFIX = "file_tabs_projection:"
_INTEGER_TEXT = re.compile(r"[+-]?[0-9]+")

_registered = False
_diagnostics_by_project: dict[str, dict[str, JsonObject]] = {}
_draft_paths_by_project: dict[str, set[str]] = {}
_git_statuses_by_project: dict[str, dict[str, str]] = {}
_projection_revisions: dict[str, int] = {}
_projection_tasks: dict[str, asyncio.Task] = {}
_projection_emitter: ProjectionEmitter | None = None


def _normalized_path(path: str) -> str:
    return str(Path(os.path.expanduser(path)).resolve(strict=False))


def register_file_tabs_projection_handlers() -> None:
    global _registered
    if _registered:
        return
    event_bus.subscribe(EventType.OpenStateChanged, _handle_open_state_changed)
    event_bus.subscribe(EventType.DiagnosticsDetailChanged, _handle_diagnostics_changed)
    event_bus.subscribe(EventType.DraftStateChanged, _handle_draft_state_changed)
    event_bus.subscribe(EventType.GitSnapshotChanged, _handle_git_snapshot_changed)
    _registered = True


def set_file_tabs_projection_emitter(emitter: ProjectionEmitter | None) -> None:
    global _projection_emitter
    _projection_emitter = emitter


# ---------------------------------------------------------------------------------------- facts

def _event_project(event: Any) -> str | None:
    root = event.project_root
    if not root:
        return None
    project = _normalized_path(root)
    generation = event.project_generation
    if generation is not None and event_bus.current_project_generation(project) != generation:
        return None
    _retain_project(project)
    return project


async def _handle_open_state_changed(event: Any) -> None:
    project = _event_project(event)
    if project is not None:
        _schedule_projection(project)


async def _handle_diagnostics_changed(event: Any) -> None:
    project = _event_project(event)
    if project is None:
        return
    _diagnostics_by_project[project] = _diagnostics_from_detail(event_bus.event_payload_object(event, "detail"))
    _schedule_projection(project)


async def _handle_draft_state_changed(event: Any) -> None:
    project = _event_project(event)
    if project is None:
        return
    _draft_paths_by_project[project] = _draft_paths(project, event_bus.event_payload_object(event, "drafts"))
    _schedule_projection(project)


async def _handle_git_snapshot_changed(event: Any) -> None:
    project = _event_project(event)
    if project is None:
        return
    statuses = event_bus.event_payload_object(event, "decorations").get("statuses")
    entries = statuses.items() if isinstance(statuses, dict) else ()
    _git_statuses_by_project[project] = {key: value for key, value in entries
                                         if isinstance(key, str) and isinstance(value, str)}
    _schedule_projection(project)


def _marker_severity(marker: Any) -> int:
    if not isinstance(marker, dict):
        return 0
    severity = marker.get("severity")
    if isinstance(severity, bool):
        return 0
    if isinstance(severity, int):
        return severity
    if isinstance(severity, float):
        # an infinite or NaN severity counts as none
        return int(severity) if math.isfinite(severity) else 0
    if isinstance(severity, str):
        text = severity.strip()
        return int(text) if _INTEGER_TEXT.fullmatch(text) else 0
    return 0


def _diagnostics_from_detail(detail: JsonObject) -> dict[str, JsonObject]:
    diagnostics: dict[str, JsonObject] = {}
    for path, markers in detail.items():
        if not isinstance(markers, list) or not markers:
            continue
        errors = warnings = 0
        for marker in markers:
            severity = _marker_severity(marker)
            if severity == SEVERITY_ERROR:
                errors += 1
            elif severity == SEVERITY_WARNING:
                warnings += 1
        if errors or warnings:
            diagnostics[_normalized_path(path)] = {"errors": errors, "warnings": warnings}
    return diagnostics


def _draft_paths(project: str, drafts: JsonObject) -> set[str]:
    paths: set[str] = set()
    for path, record in drafts.items():
        if isinstance(record, dict) and record.get("unsaved") is False:
            continue
        expanded = os.path.expanduser(path)
        if not os.path.isabs(expanded):
            expanded = os.path.join(project, expanded)
        paths.add(_normalized_path(expanded))
    return paths


def _initial_draft_paths(sidecar: ProjectSidecar) -> set[str]:
    return {_normalized_path(entry["file_path"]) for entry in sidecar.list_project_drafts()
            if isinstance(entry.get("file_path"), str) and entry["file_path"]}


# ----------------------------------------------------------------------------------------- runs

def _retain_project(project: str) -> None:
    for table in (_diagnostics_by_project, _draft_paths_by_project, _git_statuses_by_project,
                  _projection_revisions):
        for key in [key for key in table if key != project]:
            del table[key]
    for key in [key for key in _projection_tasks if key != project]:
        _projection_tasks.pop(key).cancel()


def _schedule_projection(project: str) -> None:
    _projection_revisions[project] = _projection_revisions.get(project, 0) + 1
    running = _projection_tasks.get(project)
    if running is not None and not running.done():
        return
    _projection_tasks[project] = asyncio.get_running_loop().create_task(
        _run_projection(project), name=TASK_PREFIX + project)


async def _run_projection(project: str) -> None:
    try:
        while True:
            revision = _projection_revisions.get(project, 0)
            await _emit_projection(project)
            if _projection_revisions.get(project, 0) == revision:
                return
    except asyncio.CancelledError:
        raise
    except Exception:
        logger.exception("[file_tabs] projection failed project=%s", project)
    finally:
        # a newer run of the project (switched away and back meanwhile) stays in place
        if _projection_tasks.get(project) is asyncio.current_task():
            del _projection_tasks[project]


async def _emit_projection(project: str) -> None:
    emitter = _projection_emitter
    if emitter is None:
        return
    record = await build_file_tabs_projection(project)
    await emitter(UI_IPC_RPC_NOTIFICATION_FILE_TABS_DECORATIONS_CHANGED, record)


def _retained_copies(project: str) -> JsonObject:
    """Private copies of the project's retained facts, for a build on a worker thread."""
    drafts = _draft_paths_by_project.get(project)
    statuses = _git_statuses_by_project.get(project)
    return {"diagnostics": {path: dict(counts) for path, counts in _diagnostics_by_project.get(project, {}).items()},
            "draft_paths": None if drafts is None else set(drafts),
            "git_statuses": None if statuses is None else dict(statuses)}


async def build_file_tabs_projection(project: str) -> JsonObject:
    project = _normalized_path(project)
    _retain_project(project)
    record = await asyncio.to_thread(_build_projection_sync, project, **_retained_copies(project))
    return _record_json(record)


async def build_file_tab_decorations(project: str, paths: list[str]) -> JsonObject:
    """The decorations of the given files of the project (those outside it are left out), in the form
    of the projection: the tabs a window shows besides the recent files."""
    project = _normalized_path(project)
    _retain_project(project)
    record = await asyncio.to_thread(_build_decorations_sync, project, list(paths), **_retained_copies(project))
    return _record_json(record)


async def handle_file_tab_decorations_request(params: JsonObject, *, source_name: str) -> JsonObject:
    """A window's request for the decorations of its tabs that the recent files leave out ("paths"),
    in the active project."""
    paths = params.get("paths")
    if not isinstance(paths, list) or len(paths) > MAX_ASKED_PATHS or not all(
            isinstance(path, str) and 0 < len(path) <= MAX_PATH_LENGTH for path in paths):
        raise ValueError(f"paths must be a list of at most {MAX_ASKED_PATHS} file paths")
    project = get_history_store().get_active_project()
    if not project:
        raise RuntimeError("active_project_missing")
    return await build_file_tab_decorations(project, paths)


def _record_json(record: JsonObject) -> JsonObject:
    return {
        "projectPath": record["projectPath"],
        "gitActual": record["gitActual"],
        "items": [{"path": item["path"], "gitStatus": item["gitStatus"], "hasDraft": item["hasDraft"],
                   "diagnostics": dict(item["diagnostics"])} for item in record["items"]],
    }


def _relative_inside(path: str, project: str) -> str:
    if path == project:
        return ""
    prefix = project if project.endswith(os.sep) else project + os.sep
    return path[len(prefix):].replace(os.sep, "/") if path.startswith(prefix) else ""


def _live_snapshot(project: str) -> JsonObject | None:
    """No cached snapshot (a worker just started) or a stale one (a change, a finished run) is read
    afresh, since an empty one would mark every file clean; a read that fails (the git service away)
    leaves the marks without git, so that drafts and problems are still shown."""
    try:
        return get_snapshot(project)
    except Exception as error:  # noqa: BLE001 - any failure of the read leaves git out
        logger.warning("[file_tabs] git status not read for the marks project=%s: %s", project, error)
        return None


def _build_projection_sync(project: str, *, diagnostics: dict[str, JsonObject], draft_paths: set[str] | None,
                           git_statuses: dict[str, str] | None) -> JsonObject:
    sidecar = ProjectSidecar.load_or_create(project)
    sidecar.reload()
    paths = [entry.get("path") if isinstance(entry, dict) else None for entry in sidecar.list_recent_files()[:MAX_ITEMS]]
    return _decorate(project, sidecar, paths, diagnostics=diagnostics, draft_paths=draft_paths,
                     git_statuses=git_statuses)


def _build_decorations_sync(project: str, paths: list[str], *, diagnostics: dict[str, JsonObject],
                            draft_paths: set[str] | None, git_statuses: dict[str, str] | None) -> JsonObject:
    sidecar = ProjectSidecar.load_or_create(project)
    sidecar.reload()
    return _decorate(project, sidecar, paths, diagnostics=diagnostics, draft_paths=draft_paths,
                     git_statuses=git_statuses, inside_only=True)


def _decorate(project: str, sidecar: ProjectSidecar, paths: list[Any], *, diagnostics: dict[str, JsonObject],
              draft_paths: set[str] | None, git_statuses: dict[str, str] | None,
              inside_only: bool = False) -> JsonObject:
    """The record of `paths` in their order, with `inside_only` those inside the project alone."""
    if draft_paths is None:
        draft_paths = _initial_draft_paths(sidecar)
    snapshot = get_cached_snapshot(project) or _live_snapshot(project)
    if git_statuses is None:
        git_statuses = dict(snapshot["statuses"]) if snapshot else {}
    items: list[JsonObject] = []
    visible: set[str] = set()
    for raw in paths:
        if not isinstance(raw, str) or not raw:
            continue
        path = _normalized_path(raw)
        rel = _relative_inside(path, project)
        if inside_only and not rel:
            continue
        if rel:
            visible.add(rel)
        counts = diagnostics.get(path)
        items.append({
            "path": path,
            "gitStatus": git_statuses.get(rel, "") if rel else "",
            "hasDraft": path in draft_paths,
            "diagnostics": {"errors": counts["errors"], "warnings": counts["warnings"]} if counts
            else {"errors": 0, "warnings": 0},
        })
    flags = actual_flags(snapshot)
    return {"projectPath": project, "gitActual": {rel: names for rel, names in flags.items() if rel in visible},
            "items": items}
